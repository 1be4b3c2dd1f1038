// SPDX-License-Identifier: MIT
#include "live/gateway_store.h"

#include <QDir>
#include <QMetaObject>

#include <algorithm>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *places_name = "places.json";
constexpr const char *forecasts_name = "forecasts.json";
constexpr const char *lock_name = "lock";

using Clock = std::chrono::steady_clock;

struct File_Traits
{
    const char *name;
    const char *format;
    File_Bounds bounds;
};

File_Traits traits(const Stored_Place *)
{
    return {places_name, store_format::places_format, places_bounds};
}

File_Traits traits(const Stored_Forecast *)
{
    return {forecasts_name, store_format::forecasts_format, forecasts_bounds};
}

Parsed_File<Stored_Place> parse(const QByteArray &bytes, const Stored_Place *)
{
    return store_format::parse_places(bytes);
}

Parsed_File<Stored_Forecast> parse(const QByteArray &bytes, const Stored_Forecast *)
{
    return store_format::parse_forecasts(bytes);
}

QByteArray file_of(const QVector<QByteArray> &members, const Stored_Place *)
{
    return store_format::places_file(members);
}

QByteArray file_of(const QVector<QByteArray> &members, const Stored_Forecast *)
{
    return store_format::forecasts_file(members);
}

// What the private folder said, as the store says it.
Store_Outcome outcome_of(const Private_Outcome &done, Store_Part part)
{
    Store_Outcome outcome;
    outcome.part = part;
    outcome.path = done.path;
    outcome.error = done.error;
    const auto refused = [&outcome](Refusal why) {
        outcome.status = Store_Status::Refused;
        outcome.refusal = why;
    };
    switch (done.status) {
    case Private_Status::Ok:
        break;
    case Private_Status::Missing:
        outcome.status = Store_Status::None_Yet;
        break;
    case Private_Status::Read_Only:
        outcome.status = Store_Status::Read_Only;
        break;
    case Private_Status::Refused_Owner:
        refused(Refusal::Other_Owner);
        break;
    case Private_Status::Refused_Writable_By_Others:
        refused(Refusal::Open_To_Others);
        break;
    case Private_Status::Refused_Foreign_Link:
        refused(Refusal::Foreign_Link);
        break;
    case Private_Status::Not_A_Folder:
        refused(Refusal::Not_A_Folder);
        break;
    case Private_Status::Not_A_File:
        refused(Refusal::Not_A_File);
        break;
    case Private_Status::Too_Large:
        refused(Refusal::Too_Large);
        break;
    case Private_Status::Disk_Full:
        outcome.status = Store_Status::Disk_Full;
        break;
    case Private_Status::Lock_Held:
        outcome.status = Store_Status::Lock_Held;
        break;
    case Private_Status::Failed:
        outcome.status = Store_Status::Failed;
        break;
    }
    return outcome;
}

// The file as it is now in the folder: a default stamp when it is not a
// regular file or not there.
File_Stamp stamp_now(const Private_Folder &files, const char *name, bool *directory)
{
    struct stat st;
    *directory = false;
    if (::fstatat(files.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    *directory = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode))
        return {};
    return stamp_of(st);
}

// A file read more entries than its count keeps the newest.
template <class Entry>
int keep_newest(QHash<QString, Entry> *entries, int max_count)
{
    if (entries->size() <= max_count)
        return 0;
    QVector<Sized_Entry> sized;
    for (auto it = entries->constBegin(); it != entries->constEnd(); ++it)
        sized.append({it.key(), time_of(it.value()), 0});
    QHash<QString, Entry> kept;
    for (const Sized_Entry &entry : newest_that_fit(sized, {max_count, std::numeric_limits<qint64>::max()}, 0))
        kept.insert(entry.key, entries->value(entry.key));
    const int dropped = entries->size() - kept.size();
    *entries = kept;
    return dropped;
}

template <class Entry>
Store_Outcome read_file(const Private_Folder &files, Store_Part part, QHash<QString, Entry> *entries,
                        File_Stamp *seen)
{
    const Entry *tag = nullptr;
    const File_Traits file = traits(tag);
    const Private_Folder::Read_Result read = files.read(QLatin1String(file.name), file.bounds.max_bytes);
    Store_Outcome outcome = outcome_of(read.outcome, part);
    outcome.path = files.file_path(QLatin1String(file.name));
    *seen = read.stamp;
    entries->clear();
    if (!read.outcome.ok())
        return outcome;
    Parsed_File<Entry> parsed = parse(read.bytes, tag);
    if (parsed.refusal != Refusal::None) {
        outcome.status = Store_Status::Refused;
        outcome.refusal = parsed.refusal;
        return outcome;
    }
    outcome.dropped = parsed.dropped + keep_newest(&parsed.entries, file.bounds.max_count);
    *entries = parsed.entries;
    return outcome;
}

} // namespace

QVector<Store_Outcome> Gateway_Store::Contents::worth_saying() const
{
    QVector<Store_Outcome> said;
    std::copy_if(outcomes.begin(), outcomes.end(), std::back_inserter(said),
                 [](const Store_Outcome &o) { return o.worth_saying(); });
    return said;
}

Gateway_Store::Gateway_Store(const QString &state_dir, QObject *parent)
    : QObject(parent), dir_path(QDir(state_dir).filePath(QLatin1String(folder)))
{
    qRegisterMetaType<Store_Outcome>();
}

Gateway_Store::~Gateway_Store()
{
    flush();
}

QString Gateway_Store::directory() const
{
    return dir_path;
}

Store_Outcome Gateway_Store::open_folder()
{
    // Walked again while it is not open: a folder refused or failing now
    // may be put right while the service runs.
    if (!opened || !files.is_open())
        opened = outcome_of(files.open(dir_path), Store_Part::Folder);
    return *opened;
}

Gateway_Store::Contents Gateway_Store::load()
{
    stop_writer();
    Contents contents;
    const Store_Outcome folder_outcome = open_folder();
    if (!folder_outcome.ok()) {
        contents.outcomes.append(folder_outcome);
        // Said by the load: the writes that fail for it say nothing more.
        failure_said = true;
        last_said = folder_outcome;
        // A read-only folder is read all the same.
        if (folder_outcome.status != Store_Status::Read_Only)
            return contents;
    }
    // No lock: files are only ever replaced whole, so a read sees one.
    contents.outcomes.append(read_file(files, Store_Part::Places, &places, &places_seen));
    contents.outcomes.append(read_file(files, Store_Part::Forecasts, &forecasts, &forecasts_seen));
    contents.places = places;
    contents.forecasts = forecasts;
    return contents;
}

bool Gateway_Store::put_place(const QString &folded_name, const Place &place)
{
    if (!store_format::valid_place(folded_name, place))
        return false;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        merge_newer(&pending_places, Stored_Places{{folded_name, place}},
                    [](const Place &p) { return time_of(p); });
    }
    start_writer();
    wake.notify_one();
    return true;
}

bool Gateway_Store::put_forecast(const QString &place_key, const Forecast &forecast)
{
    if (!store_format::valid_forecast(place_key, forecast))
        return false;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        merge_newer(&pending_forecasts, Stored_Forecasts{{place_key, forecast}},
                    [](const Forecast &f) { return time_of(f); });
    }
    start_writer();
    wake.notify_one();
    return true;
}

std::optional<Store_Outcome> Gateway_Store::flush()
{
    stop_writer();
    take_pending();
    const auto until = Clock::now() + std::chrono::milliseconds(exit_lock_ms);
    Store_Outcome outcome = write_pass(Store_Action::Exit);
    while (outcome.status == Store_Status::Lock_Held && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        outcome = write_pass(Store_Action::Exit);
    }
    return news_of(outcome);
}

void Gateway_Store::start_writer()
{
    if (!writer.joinable())
        writer = std::thread([this] { writer_loop(); });
}

void Gateway_Store::stop_writer()
{
    if (!writer.joinable())
        return;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        stopping = true;
    }
    wake.notify_one();
    writer.join();
    stopping = false;
}

void Gateway_Store::take_pending()
{
    Stored_Places new_places;
    Stored_Forecasts new_forecasts;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        new_places.swap(pending_places);
        new_forecasts.swap(pending_forecasts);
    }
    places_dirty = merge_newer(&places, new_places, [](const Place &p) { return time_of(p); })
        || places_dirty;
    forecasts_dirty = merge_newer(&forecasts, new_forecasts, [](const Forecast &f) { return time_of(f); })
        || forecasts_dirty;
}

void Gateway_Store::writer_loop()
{
    Clock::time_point retry_at{}; // after a failure: not before then
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (stopping)
            return;
        const bool news = !pending_places.isEmpty() || !pending_forecasts.isEmpty();
        const bool unwritten = places_dirty || forecasts_dirty;
        if (Clock::now() < retry_at) {
            wake.wait_until(lock, retry_at);
            continue;
        }
        if (!news && !unwritten) {
            wake.wait(lock);
            continue;
        }
        lock.unlock();
        take_pending();
        const Store_Outcome outcome = write_pass(Store_Action::Write);
        if (outcome.ok()) {
            failures = 0;
            retry_at = {};
        } else {
            ++failures;
            const int wait_ms = outcome.status == Store_Status::Lock_Held
                ? retry_ms
                : std::min(longest_retry_ms, retry_ms << std::min(failures - 1, 5));
            retry_at = Clock::now() + std::chrono::milliseconds(wait_ms);
        }
        if (const auto said = news_of(outcome)) {
            // Said from the store's own thread, whatever the receiver's
            // connection: a direct one must not run on the writer.
            QMetaObject::invokeMethod(
                this, [this, said = *said] { emit write_said(said); }, Qt::QueuedConnection);
        }
        lock.lock();
    }
}

std::optional<Store_Outcome> Gateway_Store::news_of(const Store_Outcome &outcome)
{
    const bool at_exit = outcome.action == Store_Action::Exit;
    if (outcome.status == Store_Status::Lock_Held && !at_exit) {
        // Another service's write holds it for milliseconds: said only once
        // it has been held for a retry's time.
        const auto now = Clock::now();
        if (!lock_missed_since)
            lock_missed_since = now;
        if (now - *lock_missed_since < std::chrono::milliseconds(retry_ms))
            return std::nullopt;
    } else {
        lock_missed_since.reset();
    }
    if (outcome.ok()) {
        if (!failure_said)
            return std::nullopt;
        failure_said = false;
        return outcome;
    }
    // At exit a failure is always said: what is unwritten is lost.
    if (failure_said && outcome.same_kind(last_said) && !at_exit)
        return std::nullopt;
    failure_said = true;
    last_said = outcome;
    return outcome;
}

Store_Outcome Gateway_Store::write_pass(Store_Action action)
{
    Store_Outcome outcome;
    outcome.action = action;
    outcome.path = dir_path;
    if (!places_dirty && !forecasts_dirty)
        return outcome;
    const Store_Outcome folder_outcome = open_folder();
    if (!files.is_open()) {
        outcome = folder_outcome;
        outcome.action = action;
        return outcome;
    }
    const Folder_Lock lock = files.lock(QLatin1String(lock_name), 0);
    if (!lock.held()) {
        outcome = outcome_of(lock.outcome(), Store_Part::Folder);
        outcome.action = action;
        return outcome;
    }
    // Every temporary file is made and renamed under the lock, so one met
    // under it is left by a writer that died.
    files.remove_temporaries(QLatin1String(places_name));
    files.remove_temporaries(QLatin1String(forecasts_name));
    for (Store_Outcome one :
         {write_file(Store_Part::Places, &places, &places_members, &places_seen, &places_dirty),
          write_file(Store_Part::Forecasts, &forecasts, &forecasts_members, &forecasts_seen, &forecasts_dirty)}) {
        if (outcome.ok() && !one.ok()) {
            outcome = one;
            outcome.action = action;
        }
    }
    return outcome;
}

template <class Entry>
Store_Outcome Gateway_Store::write_file(Store_Part part, QHash<QString, Entry> *image,
                                        QHash<QString, Member> *members, File_Stamp *seen, bool *dirty)
{
    const Entry *tag = nullptr;
    const File_Traits file = traits(tag);
    Store_Outcome outcome;
    outcome.part = part;
    outcome.path = files.file_path(QLatin1String(file.name));
    if (!*dirty)
        return outcome;
    bool directory = false;
    const File_Stamp there = stamp_now(files, file.name, &directory);
    // An empty directory in the file's place goes; one with something in it
    // is left to its owner.
    if (directory && ::unlinkat(files.fd(), file.name, AT_REMOVEDIR) != 0) {
        outcome.status = Store_Status::Refused;
        outcome.refusal = Refusal::Directory_There;
        return outcome;
    }
    // What another service wrote since this one last looked is merged in.
    if (there.size >= 0 && there != *seen) {
        QHash<QString, Entry> theirs;
        File_Stamp read_stamp;
        if (read_file(files, part, &theirs, &read_stamp).ok())
            merge_newer(image, theirs, [](const Entry &e) { return time_of(e); });
    }
    QVector<Sized_Entry> sized;
    for (auto it = image->constBegin(); it != image->constEnd(); ++it) {
        Member &member = (*members)[it.key()];
        if (member.text.isEmpty() || member.time != time_of(it.value()))
            member = {time_of(it.value()), store_format::member(it.key(), it.value())};
        sized.append({it.key(), member.time, member.text.size()});
    }
    const QVector<Sized_Entry> kept = newest_that_fit(sized, file.bounds, store_format::frame_bytes(file.format));
    QVector<QByteArray> ordered;
    QHash<QString, Entry> trimmed;
    QHash<QString, Member> trimmed_members;
    for (const Sized_Entry &entry : kept) {
        const Member member = members->value(entry.key);
        ordered.append(member.text);
        trimmed.insert(entry.key, image->value(entry.key));
        trimmed_members.insert(entry.key, member);
    }
    // What the store holds is what the file holds.
    *image = trimmed;
    *members = trimmed_members;
    File_Stamp written;
    const Private_Outcome replaced = files.replace(QLatin1String(file.name), file_of(ordered, tag), &written);
    outcome = outcome_of(replaced, part);
    if (replaced.ok()) {
        *seen = written;
        *dirty = false;
    }
    return outcome;
}
