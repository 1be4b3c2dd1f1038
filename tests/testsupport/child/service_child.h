// SPDX-License-Identifier: MIT
// The real service program as a child process, started the way the launcher
// starts it (Service_Process): the test key in its environment, a state
// directory of its own, and its origin and CA read from its hand-over lines.
#pragma once

#include "service_process.h"

#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The weather-service built with the tests, and the live-only one the
// package installs.
QString service_path();
QString live_service_path();

// Makes this process trust the CA in ca_file as the program would, through
// SSL_CERT_FILE, and makes nam drop the connections it keeps: each keeps the
// CA list it was opened under, and a new service may listen on the port an
// earlier one with another CA had.
bool trust_service_ca(const QString &ca_file, QNetworkAccessManager &nam);

struct Service_Child
{
    Service_Process service;
    QProcess &process = service.process(); // its stderr stays here to be read
    QTemporaryDir state;
    QString origin;
    quint16 port = 0;
    QString ca;

    // Starts the service with --state-dir and arguments, and runs this
    // thread's event loop until it listens (true) or has exited (false).
    // nofile: a descriptor limit for the child, set with prlimit.
    bool start(const QStringList &arguments = {}, int nofile = 0);
    // trust_service_ca with this service's CA.
    bool trust_its_ca(QNetworkAccessManager &nam);
    int open_descriptors() const;
};
