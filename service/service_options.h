// SPDX-License-Identifier: MIT
// The service's command line, read by a pure function so that every option
// can be tested in a table without starting the program.
#pragma once

#include "live/gateway.h"

#include <QString>
#include <QStringList>

#include <optional>

struct Service_Options
{
    bool help = false;     // print help_text and exit 0
    QString help_text;
    bool probe = false;    // ask the live source once and exit with the verdict
    bool live = false;     // the gateway over Open-Meteo; otherwise the sample source
    bool log = false;
    quint16 port = 0;      // 0: any free port
    QString state_dir;     // empty: default_state_dir()
    int refusal_delay_ms = 5000;
    // The upstream bases and CA as given; the caller sets the limits.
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

// Where the local CA is kept unless --state-dir says otherwise.
QString default_state_dir();

// The folder the live source keeps its memory under (in its open-meteo/):
// the state directory when --state-dir names one, else the program's cache
// folder beside local-ca/, so the CA's folder holds only the CA.
QString memory_parent_dir(const Service_Options &options);
