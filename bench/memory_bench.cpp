// SPDX-License-Identifier: MIT
// The live source's memory timed on its own, for bench/store_write_latency.sh:
//   memory_bench seed FOLDER FORECASTS PLACES BODY_FILE
//       fills the memory in FOLDER as an earlier run would have left it: that
//       many forecasts (BODY_FILE padded to about 5 KB, each place its own)
//       and places, an hour old
//   memory_bench measure FOLDER ROUNDS
//       ROUNDS times: a start's read of the whole memory (wall ms), then one
//       new forecast written (the writer's work: thread CPU ms and wall ms);
//       prints p50, p99 and max of each
#include "live/gateway_store.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

double thread_cpu_ms()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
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

int measure(const QString &folder, int rounds)
{
    QVector<double> load_ms, write_cpu_ms, write_wall_ms;
    for (int i = 0; i < rounds; ++i) {
        Gateway_Store store(folder);
        double start = wall_ms();
        const Gateway_Store::Contents contents = store.load();
        load_ms.append(wall_ms() - start);
        if (!contents.outcomes.isEmpty() || !store.writes())
            return 1;
        // A new place each round, as a new city brings: the oldest goes.
        store.put_forecast(QStringLiteral("bench-%1").arg(i),
                           Remembered_Forecast{contents.forecasts.begin()->body, QStringLiteral("open-meteo"),
                                               QDateTime::currentMSecsSinceEpoch()});
        // flush() writes in this thread: what the writer thread would spend.
        const double cpu = thread_cpu_ms();
        start = wall_ms();
        if (store.flush())
            return 1;
        write_wall_ms.append(wall_ms() - start);
        write_cpu_ms.append(thread_cpu_ms() - cpu);
        if (i == 0)
            std::printf("forecasts %d places %d\n", int(contents.forecasts.size()), int(contents.places.size()));
    }
    report("load_ms", load_ms);
    report("write_cpu_ms", write_cpu_ms);
    report("write_wall_ms", write_wall_ms);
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
