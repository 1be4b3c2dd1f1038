// SPDX-License-Identifier: MIT
// The live source's memory timed on its own, for bench/store_write_latency.sh:
//   memory_bench seed FOLDER FORECASTS PLACES BODY_FILE
//       fills the memory in FOLDER as an earlier run would have left it: that
//       many forecasts (BODY_FILE padded to about 5 KB, each place its own)
//       and places, an hour old
//   memory_bench measure FOLDER ROUNDS
//       ROUNDS times a start's read of the whole memory (wall ms); then, in
//       one store as the service keeps it, ROUNDS new forecasts put 400 ms
//       apart, each its own batch on the connection kept open, and a tenth
//       as many each after an idle spell (opened, written, closed at idle);
//       prints p50, p99 and max of the writer thread's CPU ms for each
#include "live/gateway_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

// The CPU time the store's writer thread has used, in ms (its schedstat), or
// -1 when there is none.
double writer_cpu_ms()
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "memory-writer")
            continue;
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        return stat.readAll().split(' ').value(0).toDouble() / 1e6;
    }
    return -1;
}

double wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void report(const char *what, QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto at = [&](double p) { return values[std::min(int(values.size() * p), int(values.size()) - 1)]; };
    std::printf("%s p50 %.3f p99 %.3f max %.3f\n", what, at(0.5), at(0.99), values.last());
}

int seed(const QString &folder, int forecasts, int places, const QString &body_file)
{
    QFile file(body_file);
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    QByteArray body = file.readAll().trimmed();
    body.chop(1); // the closing brace: a pad member goes before it
    body += ",\"pad\":\"" + QByteArray(4000, 'x') + "\"}";
    const qint64 hour_ago = QDateTime::currentMSecsSinceEpoch() - 3600 * 1000;
    Gateway_Store store(folder);
    store.load();
    for (int i = 0; i < forecasts; ++i)
        store.put_forecast(QStringLiteral("%1,%2").arg(-89 + i * 0.001, 0, 'f', 4).arg(10 + i * 0.001, 0, 'f', 4),
                           Remembered_Forecast{body, QStringLiteral("open-meteo"), hour_ago + i});
    for (int i = 0; i < places; ++i)
        store.put_place(QStringLiteral("seed-%1").arg(i), Remembered_Place{false, Gateway_Place{}, hour_ago + i});
    const auto failed = store.flush();
    return failed ? 1 : 0;
}

// One new forecast put (a new place each time, as a new city brings: the
// oldest goes), and the writer's CPU until settle_ms later.
double timed_put(Gateway_Store &store, const QByteArray &body, int n, int settle_ms)
{
    const double before = writer_cpu_ms();
    store.put_forecast(QStringLiteral("bench-%1").arg(n),
                       Remembered_Forecast{body, QStringLiteral("open-meteo"), QDateTime::currentMSecsSinceEpoch()});
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    return writer_cpu_ms() - before;
}

int measure(const QString &folder, int rounds)
{
    QVector<double> load_ms, write_cpu_ms, idle_write_cpu_ms;
    for (int i = 0; i < rounds; ++i) {
        Gateway_Store store(folder);
        const double start = wall_ms();
        const Gateway_Store::Contents contents = store.load();
        load_ms.append(wall_ms() - start);
        if (!contents.outcomes.isEmpty() || !store.writes())
            return 1;
    }
    Gateway_Store store(folder);
    const Gateway_Store::Contents contents = store.load();
    std::printf("forecasts %d places %d\n", int(contents.forecasts.size()), int(contents.places.size()));
    const QByteArray body = contents.forecasts.begin()->body;
    // Batches 400 ms apart: past the writer's gathering, within its idle time.
    const int apart_ms = Gateway_Store::gather_ms + 150;
    timed_put(store, body, -1, apart_ms); // opens the connection
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        write_cpu_ms.append(timed_put(store, body, i, apart_ms));
        total += write_cpu_ms.last();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Gateway_Store::idle_close_ms + 300));
    for (int i = 0; i < std::max(1, rounds / 10); ++i)
        idle_write_cpu_ms.append(timed_put(store, body, rounds + i, apart_ms + Gateway_Store::idle_close_ms + 300));
    if (store.flush() || write_cpu_ms.first() < 0)
        return 1;
    report("load_ms", load_ms);
    report("write_cpu_ms", write_cpu_ms);
    std::printf("write_cpu_ms mean %.3f\n", total / rounds);
    report("idle_write_cpu_ms", idle_write_cpu_ms);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 6 && args[1] == QLatin1String("seed"))
        return seed(args[2], args[3].toInt(), args[4].toInt(), args[5]);
    if (args.size() == 4 && args[1] == QLatin1String("measure"))
        return measure(args[2], args[3].toInt());
    std::fprintf(stderr, "usage: memory_bench seed FOLDER FORECASTS PLACES BODY_FILE | measure FOLDER ROUNDS\n");
    return 2;
}
