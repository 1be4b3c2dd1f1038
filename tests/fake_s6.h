// The tests' fake s6 service: a real HTTPS server on 127.0.0.1 with an
// ephemeral port, answering each request from a script and recording what
// was asked.
#pragma once

#include "https_server.h"
#include "weather_logic.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>

#include <memory>

// Certificates made once per test process in a temporary directory.
struct Test_Pki
{
    QString dir;
    QString ca_cert;          // the test CA: trusted through SSL_CERT_FILE
    QString server_cert;      // 127.0.0.1 and localhost, signed by the test CA
    QString server_key;
    QString other_host_cert;  // signed by the test CA, for another host name
    QString other_host_key;
    QString stranger_cert;    // 127.0.0.1, signed by a CA nobody trusts
    QString stranger_key;
    QString self_signed_cert; // 127.0.0.1, signed by itself
    QString self_signed_key;
};

// Makes the certificates on first call, points SSL_CERT_FILE at the test CA
// and loads it into the trusted set, as the program does at start-up.
const Test_Pki &test_pki();

enum class Server_Identity { Trusted, Other_Host, Stranger, Self_Signed };

class Fake_S6 : public QObject
{
    Q_OBJECT

public:
    explicit Fake_S6(Server_Identity identity = Server_Identity::Trusted);
    ~Fake_S6() override;

    QString origin() const;
    Service_Settings settings() const; // this origin and test_key()
    static QString test_key();

    // Replies for a path, used in order; the last one keeps answering.
    void script(const QByteArray &path, const QList<Http_Reply> &replies);
    void script(const QByteArray &path, const Http_Reply &reply) { script(path, QList<Http_Reply>{reply}); }

    QList<Http_Request> requests() const { return received; }
    int count(const QByteArray &path) const;
    // Waits (spinning the event loop) until path has been asked n times.
    bool wait_for(const QByteArray &path, int n, int timeout_ms = 10000);

signals:
    void request_seen(const QByteArray &path);

private:
    Http_Reply next_reply(const QByteArray &path);

    std::unique_ptr<Https_Server> server;
    QHash<QByteArray, QQueue<Http_Reply>> scripts;
    QList<Http_Request> received;
};

// Collects what a worker signals. Its slots run in the thread that made it,
// so the worker's emits reach it queued, as they reach the controller.
class Worker_Results : public QObject
{
    Q_OBJECT

public:
    explicit Worker_Results(Update_Thread *worker);

    struct Now
    {
        QString city, line, time;
        int bad_tag;
    };
    struct Oth
    {
        int index;
        QString line, date;
        int bad_tag;
    };
    QList<Now> now;
    QList<Oth> oth;
    QStringList order; // "now", "oth1", "oth2" as they arrived

    bool wait_for_order(int n, int timeout_ms = 10000);
};

// A worker for one test: addressed, started, and stopped when it goes.
struct Running_Worker
{
    explicit Running_Worker(const Service_Settings &settings,
                            const QString &city = QStringLiteral("beijing"),
                            const Fetch_Limits &limits = Fetch_Limits())
        : worker(settings), results(&worker)
    {
        worker.set_fetch_limits(limits);
        worker.set_city_name(city);
        worker.start();
    }
    Update_Thread worker;
    Worker_Results results;
};

// Realistic replies, read from tests/fixtures.
QByteArray fixture(const QString &name);

// A reply element with one member replaced, for building broken replies.
QByteArray now_reply_with(const QString &member, const QJsonValue &value);
QByteArray now_reply_with_condition(const QString &cond_txt);

// An origin on 127.0.0.1 where nothing listens.
QString refusing_origin();
