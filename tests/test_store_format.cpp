// SPDX-License-Identifier: MIT
// The live source's memory without a disk: each file's bytes to entries and
// back (store_format), and what a file keeps when its entries do not all fit
// (store_policy), as tables.
#include "live/store_format.h"
#include "live/store_policy.h"

#include <QTest>

// Table-driven checks in which each `_data` slot fills typed columns and the slot of the same name
// then runs once per row, reading them back with QFETCH. The file texts are assembled from JSON
// fragments: a builder supplies a correct header, and a row spoils or adds one part. Parsing,
// building, validation, trimming and merging are each called directly on values in memory, so the
// tests share only constants and can run in any order. Refusal is declared as a metatype because
// it is a column type.
Q_DECLARE_METATYPE(Refusal)

namespace {

// Picks the parser or validator a row goes to, so one table can cover both files.
enum class Kind { Places, Forecasts };

// Puts `members` between the braces as raw JSON, without escaping, so a caller can pass broken
// text on purpose. An empty argument gives a well-formed file with no entries.
QByteArray places_file(const QByteArray &members)
{
    return "{\"format\":\"zorvane-open-meteo-places\",\"version\":1,\"places\":{" + members + "}}";
}

QByteArray forecasts_file(const QByteArray &members)
{
    return "{\"format\":\"zorvane-open-meteo-forecasts\",\"version\":1,\"forecasts\":{" + members + "}}";
}

// A place that was not found needs no name or coordinates, which keeps this entry short. parse()
// looks up the key "good", so rows that keep entries must include it.
const QByteArray good_place = "\"good\":{\"answered_at\":1799999999000,\"found\":false}";
// The body is JSON held inside a JSON string, so its own quotes are escaped once for the file and
// again for C++.
const QByteArray good_forecast = "\"good\":{\"fetched_at\":1799999999000,\"body\":\"{}\"}";

} // namespace

// The macro specialises a Qt template and so has to stand outside the unnamed namespace that holds
// Kind.
Q_DECLARE_METATYPE(Kind)

class Test_Store_Format : public QObject
{
    Q_OBJECT

private slots:
    // Whole files: refused with a reason, or read with so many entries kept
    // and so many dropped.
    void parse_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Refusal>("refusal");
        QTest::addColumn<int>("kept");
        QTest::addColumn<int>("dropped");
        // Fixes the column order and types in one place. A plain string literal becomes a
        // QByteArray as it is passed in, which the "bytes" column requires, since QtTest checks
        // each streamed type against its column.
        const auto row = [](const char *name, Kind kind, const QByteArray &bytes, Refusal refusal, int kept,
                            int dropped) {
            QTest::newRow(name) << kind << bytes << refusal << kept << dropped;
        };
        const QByteArray places = places_file(good_place);
        row("places: one entry", Kind::Places, places, Refusal::None, 1, 0);
        row("forecasts: one entry", Kind::Forecasts, forecasts_file(good_forecast), Refusal::None, 1, 0);
        // A file without entries is a valid file, unlike the next row's file without bytes.
        row("no entries", Kind::Places, places_file(""), Refusal::None, 0, 0);
        row("empty", Kind::Places, "", Refusal::Empty, 0, 0);
        row("cut short", Kind::Places, places.left(places.size() / 2), Refusal::Not_Json, 0, 0);
        // Byte 20 falls inside the format's value, yet the refusal is Not_Json and not Foreign:
        // malformed text is reported ahead of a wrong format. The edit is made on a copy, as
        // insert() and replace() change the array they are called on.
        row("a NUL inside", Kind::Places, QByteArray(places).insert(20, '\0'), Refusal::Not_Json, 0, 0);
        // Many JSON readers accept a repeated name and keep one of the values; here it refuses the
        // whole file.
        row("a member repeated", Kind::Places,
            QByteArray(places).replace("\"version\":1", "\"version\":1,\"version\":{}"), Refusal::Not_Json, 0, 0);
        // The \x escape takes as many hex digits as follow it, and stops here because "o" is not
        // one. JSON allows control characters in strings only when escaped.
        row("a raw control character", Kind::Places, QByteArray(places).replace("good", "go\x01od"),
            Refusal::Not_Json, 0, 0);
        row("an array", Kind::Places, "[1,2]", Refusal::Foreign, 0, 0);
        row("other JSON", Kind::Places, "{\"places\":{},\"version\":1}", Refusal::Foreign, 0, 0);
        // The entries of one file must never be read as the other's, so the format is checked even
        // when everything else is in order.
        row("the other file's format", Kind::Places, forecasts_file(good_forecast), Refusal::Foreign, 0, 0);
        // The comma goes with the member, so the text stays well-formed and only the version is
        // lacking.
        row("no version", Kind::Places, QByteArray(places).replace("\"version\":1,", ""), Refusal::No_Version,
            0, 0);
        row("version as text", Kind::Places, QByteArray(places).replace("\"version\":1", "\"version\":\"1\""),
            Refusal::No_Version, 0, 0);
        // Zero and fractions count as no version at all, while a whole number above 1 is reported
        // separately as newer.
        row("version 0", Kind::Places, QByteArray(places).replace("\"version\":1", "\"version\":0"),
            Refusal::No_Version, 0, 0);
        row("version 1.5", Kind::Places, QByteArray(places).replace("\"version\":1", "\"version\":1.5"),
            Refusal::No_Version, 0, 0);
        row("a newer version", Kind::Places, QByteArray(places).replace("\"version\":1", "\"version\":2"),
            Refusal::Newer_Version, 0, 0);
        // 1e300 is valid JSON but fits no integer type, so it has to be judged as newer without
        // being turned into one first.
        row("a version beyond 2^53", Kind::Forecasts,
            QByteArray(forecasts_file(good_forecast)).replace("\"version\":1", "\"version\":1e300"),
            Refusal::Newer_Version, 0, 0);
        // Only an opening bracket is added, so the brackets no longer pair and the text is not
        // JSON. The next row has a well-formed array in the same place and gets No_Entries
        // instead.
        row("entries an array", Kind::Places, QByteArray(places).replace("\"places\":{", "\"places\":[{"),
            Refusal::Not_Json, 0, 0);
        row("no entries object", Kind::Places,
            "{\"format\":\"zorvane-open-meteo-places\",\"version\":1,\"places\":[]}", Refusal::No_Entries, 0, 0);

        // One bad entry among good ones: dropped, the good one kept.
        const QByteArray at = "\"answered_at\":1799999999000";
        // The members of a complete found place, from which each row below changes or removes one.
        // If this text is edited, the replace() calls must still match it: one that finds nothing
        // leaves a good entry, and its row fails with 2 kept and 0 dropped.
        const QByteArray found = "\"found\":true,\"name\":\"x\",\"latitude\":1,\"longitude\":2,"
                                 "\"timezone\":\"\",\"country\":\"\",\"admin1\":\"\"";
        // Puts the entry under test after the good one and expects one kept and one dropped, with
        // no refusal: a bad entry does not cost the file its other entries.
        const auto place = [&](const char *name, const QByteArray &entry) {
            row(name, Kind::Places, places_file(good_place + "," + entry), Refusal::None, 1, 1);
        };
        place("latitude beyond 90", "\"k\":{" + at + "," + QByteArray(found).replace("\"latitude\":1", "\"latitude\":90.5") + "}");
        place("longitude beyond 180",
              "\"k\":{" + at + "," + QByteArray(found).replace("\"longitude\":2", "\"longitude\":-180.01") + "}");
        place("latitude as text", "\"k\":{" + at + "," + QByteArray(found).replace("\"latitude\":1", "\"latitude\":\"1\"") + "}");
        place("found place without a name", "\"k\":{" + at + "," + QByteArray(found).replace("\"name\":\"x\",", "") + "}");
        place("found place without a timezone",
              "\"k\":{" + at + "," + QByteArray(found).replace("\"timezone\":\"\",", "") + "}");
        place("name too long", "\"k\":{" + at + "," + QByteArray(found).replace("\"x\"", "\"" + QByteArray(257, 'n') + "\"") + "}");
        // One character over the limit; the row further down with 256 characters is kept, so the
        // two fix the bound on keys from both sides.
        place("key too long", "\"" + QByteArray(257, 'k') + "\":{" + at + ",\"found\":false}");
        place("empty key", "\"\":{" + at + ",\"found\":false}");
        place("found not a boolean", "\"k\":{" + at + ",\"found\":1}");
        place("negative time", "\"k\":{\"answered_at\":-1,\"found\":false}");
        // A double still holds the half at this size, so the fraction survives parsing and can be
        // noticed.
        place("fractional time", "\"k\":{\"answered_at\":1799999999000.5,\"found\":false}");
        // Above 2^53 a double can no longer tell every whole number from its neighbour, so such a
        // time could not be read back exactly.
        place("time beyond 2^53", "\"k\":{\"answered_at\":1e300,\"found\":false}");
        place("time as text", "\"k\":{\"answered_at\":\"1799999999000\",\"found\":false}");
        place("entry not an object", "\"k\":[1]");
        place("a lone surrogate in the key", "\"\\ud800\":{" + at + ",\"found\":false}");
        // A time ahead of any clock is kept: the reader judges it.
        row("a time in the future, kept", Kind::Places,
            places_file(good_place + ",\"k\":{\"answered_at\":4102444800000,\"found\":false}"), Refusal::None, 2, 0);
        row("a key of 256 characters, kept", Kind::Places,
            places_file(good_place + ",\"" + QByteArray(256, 'k') + "\":{" + at + ",\"found\":false}"),
            Refusal::None, 2, 0);

        const QByteArray fetched = "\"fetched_at\":1799999999000";
        const auto forecast = [&](const char *name, const QByteArray &entry) {
            row(name, Kind::Forecasts, forecasts_file(good_forecast + "," + entry), Refusal::None, 1, 1);
        };
        // Three layers of quoting: what C++ writes as \\\" is \" in the file and a plain quote in
        // the body. The body here is {"a": and ends there, while the file around it is
        // well-formed.
        forecast("body not JSON", "\"k\":{" + fetched + ",\"body\":\"{\\\"a\\\":\"}");
        forecast("body an array", "\"k\":{" + fetched + ",\"body\":\"[1]\"}");
        forecast("body repeats a member", "\"k\":{" + fetched + ",\"body\":\"{\\\"a\\\":{},\\\"a\\\":{}}\"}");
        // The body is {"a":"..."} with max_body_bytes letters inside, which makes it 8 bytes
        // longer than the bound while still being valid JSON. Only its size can get it dropped.
        forecast("body beyond its bound",
                 "\"k\":{" + fetched + ",\"body\":\"{\\\"a\\\":\\\"" + QByteArray(store_bounds::max_body_bytes, 'a')
                     + "\\\"}\"}");
        // An object written directly is not accepted: the body has to be a string that contains
        // JSON.
        forecast("body not text", "\"k\":{" + fetched + ",\"body\":{}}");
        forecast("no time", "\"k\":{\"body\":\"{}\"}");
        forecast("no body", "\"k\":{" + fetched + "}");
        row("a forecast from the future, kept", Kind::Forecasts,
            forecasts_file(good_forecast + ",\"k\":{\"fetched_at\":4102444800000,\"body\":\"{}\"}"), Refusal::None,
            2, 0);
    }

    // Compares the refusal first, so a file refused for the wrong reason is reported as that and
    // not as a wrong count.
    void parse()
    {
        QFETCH(Kind, kind);
        QFETCH(QByteArray, bytes);
        QFETCH(Refusal, refusal);
        QFETCH(int, kept);
        QFETCH(int, dropped);
        if (kind == Kind::Places) {
            const Parsed_File<Stored_Place> parsed = store_format::parse_places(bytes);
            QCOMPARE(parsed.refusal, refusal);
            QCOMPARE(parsed.entries.size(), kept);
            QCOMPARE(parsed.dropped, dropped);
            // The count alone would not show which entry survived; finding "good" proves that the
            // other one was dropped.
            if (kept)
                QVERIFY(parsed.entries.contains(QStringLiteral("good")));
        } else {
            const Parsed_File<Stored_Forecast> parsed = store_format::parse_forecasts(bytes);
            QCOMPARE(parsed.refusal, refusal);
            QCOMPARE(parsed.entries.size(), kept);
            QCOMPARE(parsed.dropped, dropped);
            // value() returns a default entry for a key that is absent, so a lost entry fails here
            // too.
            if (kept)
                QCOMPARE(parsed.entries.value(QStringLiteral("good")).body, QByteArray("{}"));
        }
    }

    // What is built reads back the same, whatever the names and bodies hold;
    // newest first, so the file is the same whatever order entries came in.
    void round_trip()
    {
        Stored_Places places;
        // Used as both key and name. It holds a control character, a quote and a backslash, which
        // the builder has to escape: written raw, the control character would get the file
        // refused, as in the parse table.
        const QString odd = QStringLiteral("../../etc/passwd\u0001\"\\ \u4e0a");
        Stored_Place city;
        city.found = true;
        city.answered_at = 5;
        city.place = {odd, 31.22222, -121.45806, QStringLiteral("Asia/Shanghai"), QStringLiteral("中国"),
                      QStringLiteral("上海")};
        places.insert(odd, city);
        places.insert(QStringLiteral("nowhere"), Stored_Place{false, {}, 4102444800000});
        const QByteArray bytes = store_format::build_places(places);
        // The odd entry comes first both by insertion and by key order ("." sorts before "n"), so
        // only the times, 4102444800000 against 5, can put "nowhere" ahead.
        QVERIFY(bytes.indexOf("nowhere") < bytes.indexOf("passwd")); // newest first
        const Parsed_File<Stored_Place> back = store_format::parse_places(bytes);
        QCOMPARE(back.refusal, Refusal::None);
        QCOMPARE(back.entries.size(), 2);
        const Stored_Place read = back.entries.value(odd);
        QCOMPARE(read.place.name, odd);
        // QCOMPARE allows doubles a tiny relative difference, so this is not a bit-for-bit check.
        QCOMPARE(read.place.latitude, city.place.latitude);
        QCOMPARE(read.place.longitude, city.place.longitude);
        QCOMPARE(read.place.country, city.place.country);
        QCOMPARE(read.answered_at, qint64(5));
        QCOMPARE(back.entries.value(QStringLiteral("nowhere")).answered_at, qint64(4102444800000));

        const QByteArray body = "{\"a\":\"\\u0000 \xe4\xb8\x8a\",\"b\":[1,2.5e3]}";
        Stored_Forecasts forecasts{{QStringLiteral("1.0000,2.0000"), {body, 7}}};
        const Parsed_File<Stored_Forecast> weather = store_format::parse_forecasts(store_format::build_forecasts(forecasts));
        QCOMPARE(weather.entries.value(QStringLiteral("1.0000,2.0000")).body, body);
    }

    // What a put may store: the same checks as a read.
    void valid_entry_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("body");   // a forecast's; a place's name otherwise
        QTest::addColumn<double>("latitude");
        QTest::addColumn<qint64>("time");
        QTest::addColumn<bool>("valid");
        const QString k = QStringLiteral("k");
        const qint64 t = 1800000000000;
        QTest::newRow("place") << Kind::Places << k << QByteArray("x") << 1.0 << t << true;
        // Twice t is 3600000000000, in the future but still far below 2^53, so it is valid.
        QTest::newRow("place from the future") << Kind::Places << k << QByteArray("x") << 1.0 << t * 2 << true;
        // Every ordered comparison with NaN is false, so a check that only rejects values below
        // -90 or above 90 would let it through. JSON has no way to write NaN, so the parse table
        // cannot cover this.
        QTest::newRow("place latitude NaN") << Kind::Places << k << QByteArray("x") << qQNaN() << t << false;
        QTest::newRow("place without a name") << Kind::Places << k << QByteArray() << 1.0 << t << false;
        QTest::newRow("place time negative") << Kind::Places << k << QByteArray("x") << 1.0 << qint64(-1) << false;
        QTest::newRow("empty key") << Kind::Places << QString() << QByteArray("x") << 1.0 << t << false;
        QTest::newRow("key too long") << Kind::Places << QString(257, QLatin1Char('k')) << QByteArray("x") << 1.0 << t
                                      << false;
        QTest::newRow("forecast") << Kind::Forecasts << k << QByteArray("{\"a\":1}") << 0.0 << t << true;
        QTest::newRow("forecast repeating a member")
            << Kind::Forecasts << k << QByteArray("{\"a\":1,\"a\":2}") << 0.0 << t << false;
        // The byte 0xff occurs nowhere in valid UTF-8.
        QTest::newRow("forecast not UTF-8") << Kind::Forecasts << k << QByteArray("{\"a\":\"\xff\"}") << 0.0 << t
                                            << false;
        QTest::newRow("forecast not JSON") << Kind::Forecasts << k << QByteArray("not json") << 0.0 << t << false;
        // 2^53 + 1 is the first whole number a double cannot hold; it would round to 2^53. The
        // cast comes before the shift because an int is too narrow for it.
        QTest::newRow("forecast time beyond 2^53")
            << Kind::Forecasts << k << QByteArray("{}") << 0.0 << (qint64(1) << 53) + 1 << false;
    }

    void valid_entry()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, key);
        QFETCH(QByteArray, body);
        QFETCH(double, latitude);
        QFETCH(qint64, time);
        QFETCH(bool, valid);
        if (kind == Kind::Places) {
            // Found is always true here, which is why an empty name is invalid. Timezone, country
            // and admin1 stay empty, and the valid rows show that this is allowed.
            Stored_Place place{true, {QString::fromUtf8(body), latitude, 2, {}, {}, {}}, time};
            QCOMPARE(store_format::valid_place(key, place), valid);
        } else {
            QCOMPARE(store_format::valid_forecast(key, Stored_Forecast{body, time}), valid);
        }
    }

    // Which entries a file keeps: the newest run that fits the count and
    // the bytes (frame, members, a comma between two).
    void newest_that_fit_data()
    {
        QTest::addColumn<QVector<qint64>>("times");
        QTest::addColumn<qint64>("member_bytes"); // each
        QTest::addColumn<int>("max_count");
        QTest::addColumn<qint64>("max_bytes");
        QTest::addColumn<QVector<qint64>>("kept"); // times, newest first
        // The times are given out of order, so the function has to sort them itself.
        QTest::newRow("all fit") << QVector<qint64>{1, 3, 2} << qint64(10) << 5 << qint64(1000)
                                 << QVector<qint64>{3, 2, 1};
        QTest::newRow("count: the oldest goes") << QVector<qint64>{1, 3, 2} << qint64(10) << 2 << qint64(1000)
                                                << QVector<qint64>{3, 2};
        // frame 10 + 3 members of 10 + 2 commas = 42
        QTest::newRow("bytes: exactly fits") << QVector<qint64>{1, 2, 3} << qint64(10) << 5 << qint64(42)
                                             << QVector<qint64>{3, 2, 1};
        // Frame and newest member take 20 bytes, a comma and the second make 31, and the third
        // would need 42 of the 41 allowed.
        QTest::newRow("bytes: one byte short") << QVector<qint64>{1, 2, 3} << qint64(10) << 5 << qint64(41)
                                               << QVector<qint64>{3, 2};
        QTest::newRow("nothing fits") << QVector<qint64>{1} << qint64(100) << 5 << qint64(50) << QVector<qint64>{};
        QTest::newRow("count 0") << QVector<qint64>{1} << qint64(1) << 0 << qint64(50) << QVector<qint64>{};
        QTest::newRow("future times are newest") << QVector<qint64>{4102444800000, 1, 2} << qint64(10) << 2
                                                 << qint64(1000) << QVector<qint64>{4102444800000, 2};
    }

    void newest_that_fit()
    {
        QFETCH(QVector<qint64>, times);
        QFETCH(qint64, member_bytes);
        QFETCH(int, max_count);
        QFETCH(qint64, max_bytes);
        QFETCH(QVector<qint64>, kept);
        QVector<Sized_Entry> entries;
        for (qint64 time : times)
            entries.append({QString::number(time), time, member_bytes});
        QVector<qint64> got;
        // The leading :: is needed because this slot has the same name as the free function and
        // hides it. The final 10 is the frame's size, which the byte counts in the table rely on.
        for (const Sized_Entry &entry : ::newest_that_fit(entries, {max_count, max_bytes}, 10))
            got.append(entry.time);
        QCOMPARE(got, kept);
    }

    // A bigger entry that does not fit ends the run: a smaller, older one
    // after it is not kept in its place.
    void newest_that_fit_keeps_a_run()
    {
        // With no frame, "a" takes 10 bytes and "b" would bring it to 111, over the 50 allowed.
        // "c" would have fitted after "a" at 21, so its absence shows that the run stopped at "b".
        const QVector<Sized_Entry> entries{{QStringLiteral("a"), 3, 10}, {QStringLiteral("b"), 2, 100},
                                           {QStringLiteral("c"), 1, 10}};
        const QVector<Sized_Entry> kept = ::newest_that_fit(entries, {10, 50}, 0);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept.first().key, QStringLiteral("a"));
    }

    // The newer time wins per key; a tie keeps what is there.
    void merge_newer_data()
    {
        QTest::addColumn<qint64>("have");  // 0: no entry
        QTest::addColumn<qint64>("from");
        QTest::addColumn<qint64>("result");
        QTest::addColumn<bool>("changed");
        QTest::newRow("new key") << qint64(0) << qint64(5) << qint64(5) << true;
        QTest::newRow("newer wins") << qint64(5) << qint64(6) << qint64(6) << true;
        QTest::newRow("older loses") << qint64(6) << qint64(5) << qint64(6) << false;
        QTest::newRow("tie stays") << qint64(5) << qint64(5) << qint64(5) << false;
    }

    void merge_newer()
    {
        QFETCH(qint64, have);
        QFETCH(qint64, from);
        QFETCH(qint64, result);
        QFETCH(bool, changed);
        const QString k = QStringLiteral("k");
        Stored_Forecasts into;
        // The two sides carry different bodies, so the test can tell which whole entry was kept,
        // even on a tie.
        if (have)
            into.insert(k, {"{\"had\":1}", have});
        // Tells the merge which field holds the time, as forecasts and places name theirs
        // differently.
        const auto time = [](const Stored_Forecast &f) { return f.fetched_at; };
        QCOMPARE(::merge_newer(&into, Stored_Forecasts{{k, {"{}", from}}}, time), changed);
        QCOMPARE(into.value(k).fetched_at, result);
        // The incoming body must be there exactly when its entry won. The second condition covers
        // the tie: with 5 against 5, `from` equals the result although the old entry stayed.
        QCOMPARE(into.value(k).body == "{}", from == result && (from != have));
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include below is required
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(Test_Store_Format)
#include "test_store_format.moc"
