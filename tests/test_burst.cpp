// SPDX-License-Identifier: MIT
// The service program under many clients at once, with its pacing on: a
// burst of clients whose refusals all leave together and who come straight
// back, and ordinary clients among connections that drip their bytes. Every
// client that asks must be answered; none may lose its connection first.
#include "child/service_child.h"
#include "core/s6_interface.h"
#include "util/raw_tls.h"
#include "util/test_pki.h"

#include <QElapsedTimer>
#include <QTest>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>


namespace {

const QByteArray key = test_key().toLatin1();

QByteArray request_for(const QByteArray &city)
{
    return "GET " + s6::now_path + "?location=" + city + "&key=" + key
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// One request over TLS through OpenSSL, verifying the certificate for
// 127.0.0.1; true when a whole reply came back before the connection ended.
bool blocking_exchange(SSL_CTX *context, quint16 port, const QByteArray &request)
{
    Raw_Tls_Connection connection(context, port, 30);
    return connection.handshake() && connection.write(request)
        && whole_reply(connection.read_until_whole_reply());
}

// A client that shakes hands and then sends its request one byte every
// interval, never reaching the end of its head before the server gives up
// on it; an interval after the server closes it, it opens again. Runs until
// stop is set; returns how often it opened again.
int drip(SSL_CTX *context, quint16 port, int interval_ms, const std::atomic<bool> &stop)
{
    const QByteArray request = request_for("beijing");
    int reopened = -1;
    while (!stop) {
        ++reopened;
        {
            Raw_Tls_Connection connection(context, port, 30);
            for (int sent = 0; connection.handshake() && sent < request.size() - 4 && !stop; ++sent) {
                std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
                if (!connection.write(request.mid(sent, 1)))
                    break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    return reopened;
}

// This process holds every client: raise its soft descriptor limit as far
// as the hard one allows.
int raise_descriptor_limit(int wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < rlim_t(wanted)) {
        limit.rlim_cur = qMin<rlim_t>(limit.rlim_max, rlim_t(wanted));
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return int(limit.rlim_cur);
}

// How a connection of a port scan ends.
enum class Scan_End { Closed, Reset, Held };

// Opens a TCP connection to 127.0.0.1:port and ends it as asked: closed at
// once with a FIN or with a reset, as a port scan does, or held open and
// silent (its descriptor added to held, for the caller to close). False when
// the connection was refused.
bool scan_connection(quint16 port, Scan_End end, std::vector<int> &held)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (connected && end == Scan_End::Held) {
        held.push_back(fd);
        return true;
    }
    if (connected && end == Scan_End::Reset) {
        const linger abort_on_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(fd);
    return connected;
}

} // namespace

Q_DECLARE_METATYPE(Scan_End)

class Test_Burst : public QObject
{
    Q_OBJECT

private slots:
    // A client writing to a connection the server has closed gets EPIPE,
    // not a signal that ends the test.
    void initTestCase() { std::signal(SIGPIPE, SIG_IGN); }
    void reconnecting_burst_is_answered();
    void ordinary_requests_pass_a_drip();
    void a_client_amid_a_port_scan_is_served_data();
    void a_client_amid_a_port_scan_is_served();
};

// A few hundred clients ask for a city the service does not know, all at
// once: their refusals leave together 5 s later and each client comes
// straight back, half of them for a known city. The connections just
// answered must not keep the newcomers out.
void Test_Burst::reconnecting_burst_is_answered()
{
    constexpr int clients = 500;
    if (raise_descriptor_limit(3 * clients + 200) < 3 * clients + 200)
        QSKIP("this process may not open enough descriptors for the burst");
    Service_Child child;
    QVERIFY(child.start());
    SSL_CTX *context = raw_tls_context(child.ca);

    // Each client in a thread of its own, so that they all come back at once.
    std::atomic<int> answered{0};
    std::atomic<int> lost{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    QElapsedTimer clock;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (!go)
                std::this_thread::yield();
            for (const QByteArray &city : {QByteArray("nowhere"), QByteArray(i % 2 ? "nowhere" : "beijing")}) {
                if (blocking_exchange(context, child.port, request_for(city)))
                    ++answered;
                else
                    ++lost;
            }
        });
    }
    while (ready < clients)
        std::this_thread::yield();
    clock.start();
    go = true;
    for (std::thread &thread : threads)
        thread.join();
    SSL_CTX_free(context);
    qInfo("burst of %d clients, two requests each: %d answered, %d lost, in %lld ms", clients,
          answered.load(), lost.load(), clock.elapsed());
    QCOMPARE(lost.load(), 0);
    QCOMPARE(answered.load(), 2 * clients);
    QCOMPARE(child.process.state(), QProcess::Running);
}

// At the connection cap, connections that drip a byte every 2 s hold most
// places. An ordinary client that arrives must still be served: room is made
// from the connections that have taken longest without a whole request.
void Test_Burst::ordinary_requests_pass_a_drip()
{
    constexpr int nofile = 256; // a cap of 128
    constexpr int drippers = 400;
    constexpr int requests = 30;
    if (raise_descriptor_limit(2 * drippers + 200) < 2 * drippers + 200)
        QSKIP("this process may not open enough descriptors for the drip");
    Service_Child child;
    QVERIFY(child.start({QStringLiteral("--refusal-delay"), QStringLiteral("0")}, nofile));
    SSL_CTX *context = raw_tls_context(child.ca);

    // The drip, each connection in a thread of its own.
    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < drippers; ++i)
        threads.emplace_back([&] { reopened += drip(context, child.port, 2000, stop); });
    QTest::qSleep(3000);

    int served = 0;
    for (int i = 0; i < requests; ++i) {
        served += blocking_exchange(context, child.port, request_for("beijing"));
        QTest::qSleep(500);
    }
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    SSL_CTX_free(context);
    qInfo("%d dripping connections (opened again %d times): %d of %d ordinary requests served",
          drippers, reopened.load(), served, requests);
    QVERIFY2(served * 100 >= requests * 95, qPrintable(QStringLiteral("%1 of %2").arg(served).arg(requests)));
    QCOMPARE(child.process.state(), QProcess::Running);
}

void Test_Burst::a_client_amid_a_port_scan_is_served_data()
{
    QTest::addColumn<Scan_End>("end");
    QTest::newRow("closed") << Scan_End::Closed;
    QTest::newRow("reset") << Scan_End::Reset;
    QTest::newRow("held open, silent") << Scan_End::Held;
}

// A thousand connections opened at once, as a port scan does, fill the
// connection table before the service reads any of them. Clients that
// connected among them have their ClientHello waiting in their sockets:
// connections whose peer has gone make room first, then those that have sent
// nothing, never a client that has. Held open, the scan outlasts the table
// only at a small cap (128, and the service out of descriptors too).
void Test_Burst::a_client_amid_a_port_scan_is_served()
{
    QFETCH(Scan_End, end);
    constexpr int scan = 1000;
    constexpr int clients = 5;
    if (raise_descriptor_limit(scan + 200) < scan + 200)
        QSKIP("this process may not open enough descriptors for the scan");
    Service_Child child;
    QVERIFY(child.start({}, end == Scan_End::Held ? 256 : 0));
    SSL_CTX *context = raw_tls_context(child.ca);

    std::atomic<int> scanned{0};
    std::atomic<int> served{0};
    std::vector<std::thread> threads;
    // The clients connect a sixth, two sixths, ... into the scan.
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            while (scanned < (i + 1) * scan / (clients + 1))
                std::this_thread::yield();
            served += blocking_exchange(context, child.port, request_for("beijing"));
        });
    }
    int refused = 0;
    std::vector<int> held;
    for (int i = 0; i < scan; ++i) {
        refused += !scan_connection(child.port, end, held);
        ++scanned;
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int fd : held)
        ::close(fd);
    SSL_CTX_free(context);
    qInfo("%d connections opened (%d refused): %d of %d clients served", scan, refused, served.load(),
          clients);
    QCOMPARE(served.load(), clients);
    QCOMPARE(child.process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(Test_Burst)
#include "test_burst.moc"
