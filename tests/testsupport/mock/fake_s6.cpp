// SPDX-License-Identifier: MIT
#include "mock/fake_s6.h"

#include "server/pem_files.h"

#include <QTcpServer>

// Runs an HTTPS server on loopback that answers each path from its own queue of scripted replies
// and keeps each request for later checks. The handler records the request, takes the reply, emits
// request_seen and only then responds. A slot connected directly therefore finds the request
// already counted, and a script it sets applies from the next request on. The free functions make
// edited fixtures and an address that refuses connections.
Fake_S6::Fake_S6(Server_Identity identity)
{
    const Server_Files files = server_files(identity);
    server = std::make_unique<Scripted_Server>(
        load_certificate(files.cert), load_private_key(files.key),
        [this](const Http_Request &request, const Scripted_Server::Respond &respond) {
            received.append(request);
            const Scripted_Reply reply = next_reply(request.path);
            emit request_seen(request.path);
            respond(reply);
        });
    // qFatal ends the whole test program here, so no test runs against a server that is not
    // listening.
    if (!server->listen_loopback())
        qFatal("fake service cannot listen: %s", qPrintable(server->errorString()));
}

Fake_S6::~Fake_S6() = default;

QString Fake_S6::origin() const
{
    return server->origin();
}

Service_Settings Fake_S6::settings() const
{
    return Service_Settings{origin(), test_key()};
}

// Replaces the path's earlier queue, unused replies included. An empty list makes the path answer
// 404.
void Fake_S6::script(const QByteArray &path, const QList<Scripted_Reply> &replies)
{
    QQueue<Scripted_Reply> queue;
    for (const Scripted_Reply &reply : replies)
        queue.enqueue(reply);
    scripts.insert(path, queue);
}

void Fake_S6::script_good_replies()
{
    script(s6::now_path, Http_Reply::json(fixture(QStringLiteral("now_beijing.json"))));
    script(s6::forecast_path, Http_Reply::json(fixture(QStringLiteral("forecast_beijing.json"))));
}

Scripted_Reply Fake_S6::next_reply(const QByteArray &path)
{
    auto it = scripts.find(path);
    if (it == scripts.end() || it->isEmpty())
        return Http_Reply::json(s6::status_body(s6::Status::Unknown_Path), 404);
    // Replies A and B give A, B, B and so on: the last one is read without being removed.
    return it->size() > 1 ? it->dequeue() : it->head();
}

int Fake_S6::count(const QByteArray &path) const
{
    int n = 0;
    for (const Http_Request &request : received)
        n += request.path == path ? 1 : 0;
    return n;
}

// Counts from the start, not from this call: to wait for one more request, pass count(path) + 1.
bool Fake_S6::wait_for(const QByteArray &path, int n, int timeout_ms)
{
    return testsupport::wait_until([&] { return count(path) >= n; }, timeout_ms);
}

QByteArray now_reply_with(const QString &member, const QJsonValue &value)
{
    // The 0 in the path picks the first element of the HeWeather6 array.
    return testsupport::edit_json(fixture(QStringLiteral("now_beijing.json")),
                                  QStringLiteral("HeWeather6.0.") + member, value);
}

QByteArray now_reply_with_condition(const QString &cond_txt)
{
    return now_reply_with(QStringLiteral("now.cond_txt"), cond_txt);
}

QString refusing_origin()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port; closing the probe leaves that port without a
    // listener.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}
