// SPDX-License-Identifier: MIT
// The tests' fake s6 service: a real HTTPS server on 127.0.0.1 with an
// ephemeral port, answering each request from a script and recording what
// was asked. The worker that runs against it is in worker/worker_harness.h.
#pragma once

#include "core/s6_interface.h"
#include "core/settings.h"
#include "mock/scripted_server.h"
#include "util/json_edit.h"
#include "util/test_data.h"
#include "util/test_pki.h"
#include "util/wait.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>

#include <memory>

class Fake_S6 : public QObject
{
    Q_OBJECT

public:
    explicit Fake_S6(Server_Identity identity = Server_Identity::Trusted);
    ~Fake_S6() override;

    QString origin() const;
    Service_Settings settings() const; // this origin and test_key()

    // Replies for a path, used in order; the last one keeps answering.
    void script(const QByteArray &path, const QList<Scripted_Reply> &replies);
    void script(const QByteArray &path, const Scripted_Reply &reply) { script(path, QList<Scripted_Reply>{reply}); }
    // The good Beijing replies on both paths.
    void script_good_replies();

    QList<Http_Request> requests() const { return received; }
    int count(const QByteArray &path) const;
    // Waits (running the event loop) until path has been asked n times.
    bool wait_for(const QByteArray &path, int n, int timeout_ms = testsupport::default_wait_ms);

signals:
    void request_seen(const QByteArray &path);

private:
    Scripted_Reply next_reply(const QByteArray &path);

    std::unique_ptr<Scripted_Server> server;
    QHash<QByteArray, QQueue<Scripted_Reply>> scripts;
    QList<Http_Request> received;
};

// The current-conditions fixture with one member of its element replaced
// ("now.cond_txt"), or removed when value is undefined.
QByteArray now_reply_with(const QString &member, const QJsonValue &value);
QByteArray now_reply_with_condition(const QString &cond_txt);

// An origin on 127.0.0.1 where nothing listens.
QString refusing_origin();
