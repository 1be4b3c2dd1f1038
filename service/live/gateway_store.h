// SPDX-License-Identifier: MIT
// The live source's memory across runs: the places found by name, the names
// with no match and the last forecast of each place, in one SQLite database
// in the folder the store is handed. Puts return at once; a thread of the
// store's own commits what was put since its last write in one transaction.
// Schema, bounds, faults and why: docs/gateway-memory.md.
#pragma once

#include "files/private_folder.h"
#include "live/place.h"
#include "live/store_policy.h"
#include "live/store_status.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVector>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// What a search answered, as kept across runs: its time by the wall clock.
struct Remembered_Place
{
    bool found = false;     // false: the search answered "no match"
    Gateway_Place place;    // meaningful only when found
    qint64 answered_at = 0; // wall clock, ms since the epoch
};

// The last forecast fetched for a place, as kept across runs. The store never
// reads the body: it is the upstream's reply as received, in the format
// source names.
struct Remembered_Forecast
{
    QByteArray body;
    QString source;        // "open-meteo", "met-norway"
    qint64 fetched_at = 0; // wall clock, ms since the epoch
};

class Gateway_Store : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *database_name = "memory.sqlite";
    static constexpr int schema_version = 1;
    // A failed write is tried again this long after; a database another
    // service is writing is said only once it has stayed so this long.
    static constexpr int retry_ms = 1000;
    // A put waits this long for what comes with it (a search's place, then
    // its forecast) to join the same transaction.
    static constexpr int gather_ms = 250;
    // The last write at exit tries a busy database for this long.
    static constexpr int exit_busy_ms = 1000;
    // The writer's connection stays open while batches keep coming and is
    // closed (checkpointing the WAL) once none has come for this long, so
    // that between spells of writes no descriptor of the database is open.
    static constexpr int idle_close_ms = 2000;

    using Place = Remembered_Place;
    using Forecast = Remembered_Forecast;
    struct Contents
    {
        QHash<QString, Place> places;       // by folded name, found or not
        QHash<QString, Forecast> forecasts; // by place key
        QString last_forecast;              // the place key whose forecast was written last
        // What to say once at start (a first start is no news).
        QVector<Store_Outcome> outcomes;
        QVector<Store_Outcome> worth_saying() const { return outcomes; }
    };

    // folder: the folder the memory owns (<state-dir>/open-meteo). Nothing
    // touches the disk until load().
    explicit Gateway_Store(const QString &folder, QObject *parent = nullptr);
    // Waits for the writer and gives what is unwritten one last try.
    ~Gateway_Store() override;

    // Walks the folder (made 0700 when missing), sets aside what is not a
    // database of ours at its name, and reads the database. Afterwards puts
    // are written when the folder and the database can be; otherwise they
    // are dropped and nothing more is said. Call once, before the first put.
    Contents load();

    // Hands one entry to the writer and returns at once; the last put per
    // name or place key wins, whatever its time says.
    void put_place(const QString &folded_name, const Place &place);
    void put_forecast(const QString &place_key, const Forecast &forecast);

    // For the service's exit: waits for the writer, writes what is still
    // unwritten, and returns what that came to when it is worth saying (a
    // failure, or the first success after failures were said). Puts after
    // it are dropped.
    std::optional<Store_Outcome> flush();

    bool writes() const { return writing; }
    QString directory() const { return dir_path; }
    QString database_path() const;

signals:
    // In the store's own thread, posted by the writer: a failure of a new
    // kind, or writing working again after one. Said once each.
    void write_said(const Store_Outcome &outcome);

private:
    // The last put per key, with when it was put: written in that order, so
    // that the bounds keep the newest puts.
    template <class Entry>
    struct Put
    {
        quint64 order = 0;
        Entry entry;
    };
    struct Batch
    {
        QHash<QString, Put<Place>> places;
        QHash<QString, Put<Forecast>> forecasts;
        bool empty() const { return places.isEmpty() && forecasts.isEmpty(); }
    };

    struct Connection;

    std::optional<Store_Outcome> check_name();
    void writer_loop();
    void take_pending();
    std::optional<Store_Outcome> write_last();
    Store_Outcome write_batch(Store_Action action);
    Store_Outcome commit_batch(const Store_Outcome &o);
    void note(const Store_Outcome &outcome);
    void stop_writer();

    QString dir_path;
    Private_Folder files;
    bool writing = false; // the folder and the database take writes

    // Between the service's thread and the writer, under mutex.
    std::mutex mutex;
    std::condition_variable wake;
    Batch pending;
    quint64 puts = 0;
    bool stopping = false;
    std::thread writer;

    // The writer's own (the service's thread's once it is joined).
    Batch batch; // taken from pending, not yet committed
    std::unique_ptr<Connection> connection; // open while writes come close together
    std::atomic<bool> given_up{false}; // the database turned out damaged or another version's
    bool failure_said = false;
    Store_Status said_status = Store_Status::Ok;
    std::optional<std::chrono::steady_clock::time_point> busy_since;
};
