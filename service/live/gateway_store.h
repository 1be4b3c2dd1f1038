// SPDX-License-Identifier: MIT
// The live source's memory across runs: the places found by name and the last
// good forecast per place, kept as two JSON files in a folder of the state
// directory. Puts return at once; a thread of the store's own writes them,
// many puts in one write. Design, format, bounds and locking:
// docs/gateway-memory.md.
#pragma once

#include "files/private_folder.h"
#include "live/store_format.h"
#include "live/store_policy.h"
#include "live/store_status.h"

#include <QObject>
#include <QString>
#include <QVector>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

class Gateway_Store : public QObject
{
    Q_OBJECT

public:
    // The folder inside the caller's state directory, created 0700.
    static constexpr const char *folder = "open-meteo";
    // After a failed write the next try waits this long, doubled after each
    // further failure up to the longest; a lock held by another service is
    // tried again after the shortest, and only said once held that long.
    static constexpr int retry_ms = 1000;
    static constexpr int longest_retry_ms = 30000;
    // The last write at exit tries a held lock for this long.
    static constexpr int exit_lock_ms = 1000;

    using Place = Stored_Place;
    using Forecast = Stored_Forecast;
    struct Contents
    {
        Stored_Places places;
        Stored_Forecasts forecasts;
        // The folder's when it was refused, else one per file.
        QVector<Store_Outcome> outcomes;
        // Those to say once (a first start is no news).
        QVector<Store_Outcome> worth_saying() const;
    };

    // Nothing touches the disk until load() or a put.
    explicit Gateway_Store(const QString &state_dir, QObject *parent = nullptr);
    // Waits for the writer and gives what is unwritten one last try.
    ~Gateway_Store() override;

    // Creates the folder (0700; an existing one of ours is tightened to
    // 0700, anything else there is refused) and reads both files. A file
    // that is missing or refused reads as empty; an entry that fails
    // validation is dropped and the rest kept; times ahead of the clock are
    // kept as they are. Never blocks on a FIFO or reads more than a file's
    // bound + 1 bytes. Call before the first put.
    Contents load();

    // Records one entry for the writer (the newer time wins per key) and
    // returns at once: false only when the entry fails validation.
    bool put_place(const QString &folded_name, const Place &place);
    bool put_forecast(const QString &place_key, const Forecast &forecast);

    // For the service's exit: waits for the writer, writes what is still
    // unwritten, and returns what that came to when it is worth saying (a
    // failure, or the first success after failures were said).
    std::optional<Store_Outcome> flush();

    // <state_dir>/open-meteo
    QString directory() const;

signals:
    // In the store's own thread, posted by the writer: a failure of a new
    // kind, or writing working again after one. Said once each.
    void write_said(const Store_Outcome &outcome);

private:
    void start_writer();
    void stop_writer();
    void writer_loop();
    void take_pending();
    Store_Outcome open_folder();
    Store_Outcome write_pass(Store_Action action);
    // An entry as its file has it, kept from one write to the next: a write
    // then builds only what changed (a forecast's body is kilobytes).
    struct Member
    {
        qint64 time = 0;
        QByteArray text;
    };
    template <class Entry>
    Store_Outcome write_file(Store_Part part, QHash<QString, Entry> *image, QHash<QString, Member> *members,
                             File_Stamp *seen, bool *dirty);
    std::optional<Store_Outcome> news_of(const Store_Outcome &outcome);

    QString dir_path;
    Private_Folder files;
    std::optional<Store_Outcome> opened; // what opening the folder last found

    // Between the service's thread and the writer, under mutex.
    std::mutex mutex;
    std::condition_variable wake;
    Stored_Places pending_places;
    Stored_Forecasts pending_forecasts;
    bool stopping = false;
    std::thread writer;

    // The writer's own (the service's thread's while no writer runs): the
    // files as the next write makes them.
    Stored_Places places;
    Stored_Forecasts forecasts;
    QHash<QString, Member> places_members, forecasts_members;
    File_Stamp places_seen, forecasts_seen; // each file as last read or written
    bool places_dirty = false, forecasts_dirty = false;
    int failures = 0;                  // failed writes in a row
    bool failure_said = false;
    Store_Outcome last_said;
    std::optional<std::chrono::steady_clock::time_point> lock_missed_since;
};
