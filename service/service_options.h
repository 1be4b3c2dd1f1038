// SPDX-License-Identifier: MIT
// The service's command line, read by a pure function so that every option
// can be tested in a table without starting the program.
#pragma once

#include "live/gateway.h"

#include <QString>
#include <QStringList>

#include <optional>

// MET Norway's API root unless --met-base names another.
constexpr char default_met_base[] = "https://api.met.no";

struct Service_Options
{
    bool help = false;     // print help_text and exit 0
    QString help_text;
    bool probe = false;    // ask the live source once and exit with the verdict
    bool live = false;     // the gateway over Open-Meteo; otherwise the sample source
    bool log = false;
    quint16 port = 0;      // 0: any free port
    QString state_dir;     // --state-dir: the service's folder; empty: the default
    int refusal_delay_ms = 5000;
    // The upstream bases and CA as given; the caller sets the limits. MET
    // Norway's base is empty (no second source) when the Open-Meteo bases
    // are given and it is not.
    Gateway_Settings upstream;
};

// Reads the service's arguments (without the program's name). live_only is
// the installed build, which has no sample source. Every option with a value
// is given at most once and must make sense; otherwise returns nothing and
// sets *error to one line naming the option. --upstream-ca's file is read
// here, so that a file without certificates is refused before anything
// starts.
std::optional<Service_Options> parse_service_options(const QStringList &args, bool live_only,
                                                     QString *error);

// The service's own folder by default: zorvane-weather in $XDG_CACHE_HOME,
// else in <home>/.cache, the home being $HOME or else the password
// database's (a relative path in either variable is ignored, as the XDG
// rules say). Empty when there is no home at all. The environment and the
// database's answer are given, so that a table can try each case.
QString default_service_folder(const QString &xdg_cache_home, const QString &home,
                               const QString &password_home);

// This user's home in the password database (getpwuid_r); empty when the
// user has no entry or the entry no home.
QString password_home();

// The service's folder: --state-dir, or the default for this process's
// environment and user. Empty when there is no home to put it in.
QString service_folder(const Service_Options &options);

// What the service keeps in its folder, each in a folder of its own, named
// for what it holds: the local CA, and the live source's memory.
QString ca_folder(const QString &service_folder);
QString memory_folder(const QString &service_folder);
