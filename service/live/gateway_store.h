// SPDX-License-Identifier: MIT
// The live source's memory across runs: the places found by name and the last
// good forecast per place, kept as two JSON files in a folder of the state
// directory. Design, format, bounds and locking: docs/gateway-memory.md.
#pragma once

#include "live/gateway_translate.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

class Gateway_Store
{
public:
    // The folder inside the caller's state directory, created 0700.
    static constexpr const char *folder = "open-meteo";

    // Bounds. Writing drops the oldest entries (by their time) until both the
    // count and the file size fit; a file beyond its size is refused whole.
    static constexpr int max_places = 1024;
    static constexpr int max_forecasts = 1024;
    static constexpr qint64 max_places_file_bytes = 1024 * 1024;        // 1 MiB
    static constexpr qint64 max_forecasts_file_bytes = 8 * 1024 * 1024; // 8 MiB
    static constexpr int max_body_bytes = 512 * 1024; // one forecast body
    static constexpr int max_text_chars = 256;        // a name, place key or place field
    // A stored time may be this far ahead of the clock (another service's
    // clock, a small step back of ours); further and the entry is dropped.
    static constexpr qint64 max_clock_skew_ms = 5 * 60 * 1000;
    // How long a write waits for the other service's lock before giving up.
    static constexpr int lock_wait_ms = 2000;

    struct Place
    {
        bool found = false;     // false: the search answered "no match"
        Gateway_Place place;    // meaningful only when found
        qint64 answered_at = 0; // wall clock, ms since the epoch
    };
    struct Forecast
    {
        QByteArray body;       // Open-Meteo's forecast reply as received (JSON text)
        qint64 fetched_at = 0; // wall clock, ms since the epoch
    };
    struct Contents
    {
        QHash<QString, Place> places;       // folded name
        QHash<QString, Forecast> forecasts; // place key (coordinates)
        // Empty when both files were read whole; else one line naming each
        // file that is not there yet ("none yet"), was refused, or had
        // entries dropped, and why.
        QString problem;
        // The same without the files merely not there yet (a first start is
        // no news): for the caller to log once.
        QString news;
    };

    // Milliseconds since the epoch; by default the system's wall clock.
    using Wall_Clock = std::function<qint64()>;

    // Nothing touches the disk until load() or a put.
    explicit Gateway_Store(const QString &state_dir, Wall_Clock clock = {});
    ~Gateway_Store();
    Gateway_Store(const Gateway_Store &) = delete;
    Gateway_Store &operator=(const Gateway_Store &) = delete;

    // Creates the folder (0700; an existing one of ours is tightened to
    // 0700, anything else there is refused) and reads both files. A file
    // that is missing or refused reads as empty; an entry that fails
    // validation is dropped and the rest kept. Never blocks on a FIFO or
    // reads more than a file's bound + 1 bytes.
    Contents load();

    // Record one entry and write its file at once (synchronously: lock,
    // re-read only if another process replaced the file since, merge with
    // the newer time winning per key, trim to the bounds, write atomically,
    // unlock). False when the entry fails validation (nothing is written) or
    // the write failed (the entry stays in memory for the next write).
    bool put_place(const QString &folded_name, const Place &place);
    bool put_forecast(const QString &place_key, const Forecast &forecast);

    // Writes again each file whose last write failed (for the gateway's
    // exit); true when nothing put is left unwritten.
    bool flush();

    // <state_dir>/open-meteo
    QString directory() const;

    // For tests: a hook called at each step of a file's replacement, in the
    // writing process, to stop it there.
    enum class Write_Step { Temp_Created, Half_Written, Written, Synced, Renamed };
    void set_write_hook(std::function<void(Write_Step)> hook);

    // Which version of a file was seen (by this store's last read or write).
    struct File_Identity
    {
        quint64 device = 0, inode = 0;
        qint64 size = -1, mtime_ns = -1;
        bool operator==(const File_Identity &o) const
        {
            return device == o.device && inode == o.inode && size == o.size
                && mtime_ns == o.mtime_ns;
        }
    };

private:
    bool open_directory(QString *problem);
    template <class File>
    QHash<QString, typename File::Entry> read_file(File_Identity *seen, QString *problem,
                                                   bool *missing);
    template <class File>
    bool write_file(QHash<QString, typename File::Entry> *memory, File_Identity *seen);

    QString state_path;
    QString dir_path;
    Wall_Clock clock;
    std::function<void(Write_Step)> write_hook;
    int dir_fd = -1;
    QHash<QString, Place> places;
    QHash<QString, Forecast> forecasts;
    // Each file as this store last read or wrote it: when it is still the
    // same under the lock, a write need not read it again.
    File_Identity places_seen, forecasts_seen;
    // A put whose write failed: its entry waits in memory for the next write.
    bool places_unwritten = false, forecasts_unwritten = false;
};
