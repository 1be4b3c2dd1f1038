/*
 * Plays the weather service over HTTPS on the loopback interface and collects what the worker
 * reports. The certificates are made once per process, on first use, and SSL_CERT_FILE is pointed
 * at their CA. A Fake_S6 presents one of four identities, records the requests it gets and answers
 * from a queue scripted per path, while Worker_Results keeps an Update_Thread's signals and their
 * order. Both waiting helpers keep the event loop running while they poll. The remaining functions
 * supply reply bodies, read from fixtures or altered from one, and an address where nothing
 * listens.
 */
#include "fake_s6.h"

#include "local_ca.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

namespace {

// error is a reference on purpose: the calls below fill it while the arguments are being
// evaluated, and it is read only afterwards. A failure ends the test program.
void must(bool ok, const QString &error)
{
    if (!ok)
        qFatal("test certificates: %s", qPrintable(error));
}

// Makes one good server certificate and three that each differ from it in one respect: the host
// named, the issuing CA, or having no CA at all.
Test_Pki make_pki()
{
    // Static, because QTemporaryDir deletes its directory when destroyed and the returned paths
    // point into it.
    static QTemporaryDir temp;
    must(temp.isValid(), QStringLiteral("no temporary directory"));
    Test_Pki pki;
    pki.dir = temp.path();
    const QDir d(pki.dir);
    const auto at = [&d](const char *name) { return d.filePath(QLatin1String(name)); };
    const QStringList loopback = {QStringLiteral("IP:127.0.0.1"), QStringLiteral("DNS:localhost")};
    QString error;

    pki.ca_cert = at("ca.pem");
    const QString ca_key = at("ca.key");
    must(make_ca(pki.ca_cert, ca_key, QStringLiteral("Weather test CA"), &error), error);

    pki.server_cert = at("server.pem");
    pki.server_key = at("server.key");
    must(make_server_certificate(pki.ca_cert, ca_key, pki.server_cert, pki.server_key, loopback,
                                 30, &error),
         error);

    // Same CA as the good certificate but another host, so only the host check can refuse it.
    pki.other_host_cert = at("other.pem");
    pki.other_host_key = at("other.key");
    must(make_server_certificate(pki.ca_cert, ca_key, pki.other_host_cert, pki.other_host_key,
                                 {QStringLiteral("DNS:weather.invalid")}, 30, &error),
         error);

    // The opposite case: the right names, issued by a CA that SSL_CERT_FILE does not hold.
    const QString stranger_ca = at("stranger-ca.pem");
    const QString stranger_ca_key = at("stranger-ca.key");
    must(make_ca(stranger_ca, stranger_ca_key, QStringLiteral("Nobody's CA"), &error), error);
    pki.stranger_cert = at("stranger.pem");
    pki.stranger_key = at("stranger.key");
    must(make_server_certificate(stranger_ca, stranger_ca_key, pki.stranger_cert,
                                 pki.stranger_key, loopback, 30, &error),
         error);

    pki.self_signed_cert = at("self.pem");
    pki.self_signed_key = at("self.key");
    must(make_server_certificate(QString(), QString(), pki.self_signed_cert, pki.self_signed_key,
                                 loopback, 30, &error),
         error);

    // Only the first CA is named here. The variable stays set for the rest of the process, so code
    // under test that reads it sees the same file.
    qputenv("SSL_CERT_FILE", QFile::encodeName(pki.ca_cert));
    must(trust_ssl_cert_file(&error), error);
    return pki;
}

} // namespace

const Test_Pki &test_pki()
{
    // Built on the first call and then shared, so several servers in one test program use the same
    // CA and files.
    static const Test_Pki pki = make_pki();
    return pki;
}

// The server is listening when this returns, so origin() can be used at once; if it cannot listen,
// the test program ends.
Fake_S6::Fake_S6(Server_Identity identity)
{
    const Test_Pki &pki = test_pki();
    QString cert = pki.server_cert;
    QString key = pki.server_key;
    switch (identity) {
    // Keeps the pair chosen above.
    case Server_Identity::Trusted: break;
    case Server_Identity::Other_Host: cert = pki.other_host_cert; key = pki.other_host_key; break;
    case Server_Identity::Stranger: cert = pki.stranger_cert; key = pki.stranger_key; break;
    case Server_Identity::Self_Signed: cert = pki.self_signed_cert; key = pki.self_signed_key; break;
    }
    server = std::make_unique<Https_Server>(
        load_certificate(cert), load_private_key(key),
        [this](const Http_Request &request, const Https_Server::Respond &respond) {
            // Recorded before the signal, so a slot on request_seen already finds the request in
            // received. The reply is chosen before it too: a slot that calls script() changes the
            // next answer, not this one.
            received.append(request);
            const Http_Reply reply = next_reply(request.path);
            emit request_seen(request.path);
            respond(reply);
        });
    if (!server->listen_loopback())
        qFatal("fake service cannot listen: %s", qPrintable(server->errorString()));
}

Fake_S6::~Fake_S6() = default;

QString Fake_S6::origin() const
{
    return server->origin();
}

QString Fake_S6::test_key()
{
    return QStringLiteral("0123456789abcdef0123456789abcdef");
}

// Hand these to an Update_Thread to make it send its requests here.
Service_Settings Fake_S6::settings() const
{
    return Service_Settings{origin(), test_key()};
}

// Replaces the path's earlier queue, including replies not yet sent.
void Fake_S6::script(const QByteArray &path, const QList<Http_Reply> &replies)
{
    QQueue<Http_Reply> queue;
    for (const Http_Reply &reply : replies)
        queue.enqueue(reply);
    scripts.insert(path, queue);
}

// Replies go out in order and the last one stays: a path scripted with A and B answers A, B, B, B.
// A path without a script, or with an empty one, gets the 404.
Http_Reply Fake_S6::next_reply(const QByteArray &path)
{
    auto it = scripts.find(path);
    if (it == scripts.end() || it->isEmpty())
        return Http_Reply::json(R"({"HeWeather6":[{"status":"unknown path"}]})", 404);
    return it->size() > 1 ? it->dequeue() : it->head();
}

int Fake_S6::count(const QByteArray &path) const
{
    int n = 0;
    for (const Http_Request &request : received)
        n += request.path == path ? 1 : 0;
    return n;
}

// qWait() runs the event loop between checks, so signals and sockets of this thread are served
// meanwhile. The count is taken again at the end, so a request that arrives during the last wait
// still counts.
bool Fake_S6::wait_for(const QByteArray &path, int n, int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (count(path) < n && waited.elapsed() < timeout_ms)
        QTest::qWait(10);
    return count(path) >= n;
}

// The macro must expand to a string literal, since it is joined to the slash at compile time.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(WEATHER_FIXTURES_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// Changes one member of the Beijing reply's first element. member is a key or "outer.inner", with
// parts after the second ignored; an undefined value removes the member instead of setting it.
QByteArray now_reply_with(const QString &member, const QJsonValue &value)
{
    QJsonObject top = QJsonDocument::fromJson(fixture(QStringLiteral("now_beijing.json"))).object();
    QJsonArray list = top.value(QStringLiteral("HeWeather6")).toArray();
    QJsonObject element = list.at(0).toObject();
    const QStringList path = member.split(QLatin1Char('.'));
    if (path.size() == 1) {
        if (value.isUndefined())
            element.remove(path.at(0));
        else
            element.insert(path.at(0), value);
    } else {
        // Qt's JSON getters return copies, so each changed level has to be put back into the one
        // above: inner into element, element into list, list into top.
        QJsonObject inner = element.value(path.at(0)).toObject();
        if (value.isUndefined())
            inner.remove(path.at(1));
        else
            inner.insert(path.at(1), value);
        element.insert(path.at(0), inner);
    }
    list.replace(0, element);
    top.insert(QStringLiteral("HeWeather6"), list);
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

QByteArray now_reply_with_condition(const QString &cond_txt)
{
    return now_reply_with(QStringLiteral("now.cond_txt"), cond_txt);
}

// Port 0 lets the system pick a free port. It is read before close(), after which serverPort()
// would give 0, and then nothing listens there.
QString refusing_origin()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

// The worker emits from its own thread. With this object as context the lambdas run in the thread
// it lives in, so the lists need no lock but fill only while that thread's event loop runs.
Worker_Results::Worker_Results(Update_Thread *worker)
{
    connect(worker, &Update_Thread::wt_up_now_sig, this,
            [this](const QString &city, const QString &line, const QString &time, int bad_tag) {
                now.append(Now{city, line, time, bad_tag});
                order.append(QStringLiteral("now"));
            });
    connect(worker, &Update_Thread::wt_up_oth_sig, this,
            [this](int index, const QString &line, const QString &date, int bad_tag) {
                oth.append(Oth{index, line, date, bad_tag});
                order.append(QStringLiteral("oth%1").arg(index));
            });
}

// Counts both kinds of signal together: one complete cycle gives three, now, oth1 and oth2.
bool Worker_Results::wait_for_order(int n, int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (order.size() < n && waited.elapsed() < timeout_ms)
        QTest::qWait(10);
    return order.size() >= n;
}
