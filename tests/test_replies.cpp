// SPDX-License-Identifier: MIT
// Reading the service's replies: the JSON guard, the readers with their
// reasons, the rain table and the s6 envelope. Pure tables, no server.
#include "core/json_guard.h"
#include "core/reply_readers.h"
#include "core/s6_interface.h"
#include "util/json_edit.h"
#include "util/test_data.h"

#include <QTest>

// Drives the reply code from tables: a slot ending in _data fills rows of input and expected
// result, and the slot of the same name without that ending runs once per row. Bodies are
// fixtures, fixtures with one member edited, generated status bodies, or literals that spell out
// awkward bytes. The string scanner and the JSON guard are tested on raw bytes. The reader tests
// then go in two steps: reply_element() takes the element out of the body, and read_now() or
// read_forecast_day() turns that element into a display line or a reason. The rows share no state.
Q_DECLARE_METATYPE(Json_Flaw)

namespace {

// Every byte of a literal, NULs included.
template <int N>
QByteArray bytes(const char (&text)[N])
{
    // N counts the literal's closing NUL, so N - 1 drops just that one. The length has to be
    // passed: without it QByteArray would stop at the first NUL inside the text.
    return QByteArray(text, N - 1);
}

// Gives the Beijing "now" reply with one member replaced, so a row differs from a good reply in a
// single place. Rows pass QJsonValue::Undefined for a member that should be missing, which is a
// different case from a JSON null.
QByteArray now_with(const char *member, const QJsonValue &value)
{
    // The 0 in the path is the index of the first element of the HeWeather6 array; the member
    // path, such as now.tmp, continues from there.
    return testsupport::edit_json(fixture(QStringLiteral("now_beijing.json")),
                                  QStringLiteral("HeWeather6.0.") + QLatin1String(member), value);
}

QByteArray forecast_with(const char *member, const QJsonValue &value)
{
    return testsupport::edit_json(fixture(QStringLiteral("forecast_beijing.json")),
                                  QStringLiteral("HeWeather6.0.") + QLatin1String(member), value);
}

} // namespace

// Qt Test finds the private slots through the meta-object and pairs them by name, so renaming a
// slot means renaming its _data partner too. Several slots share their name with the free function
// they test. Inside the class the plain name would find the slot, which is why those calls are
// written with a leading ::.
class Test_Replies : public QObject
{
    Q_OBJECT

private slots:
    void rain_table_data();
    void rain_table();
    void string_end_data();
    void string_end();
    void json_flaw_data();
    void json_flaw();
    void reply_element_data();
    void reply_element();
    void read_now_data();
    void read_now();
    void read_forecast_day_data();
    void read_forecast_day();
    void status_replies();
};

void Test_Replies::rain_table_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<bool>("rain");

    // Each text serves as both row name and input. Ranges such as 小到中雨 are listed in their own
    // right, next to the single grades.
    const char *rain[] = {"小雨", "中雨", "大雨", "阵雨", "雷阵雨", "暴雨", "大暴雨", "特大暴雨",
                          "小到中雨", "中到大雨", "大到暴雨", "暴雨到大暴雨", "雨"};
    for (const char *text : rain)
        QTest::newRow(text) << QString::fromUtf8(text) << true;

    QTest::newRow("sunny") << QStringLiteral("晴") << false;
    QTest::newRow("snow") << QStringLiteral("小雪") << false;
    // Contains the character 雨 yet must not count as rain, so a substring search would fail here
    // and on the next row.
    QTest::newRow("contains rain") << QStringLiteral("雨夹雪") << false;
    QTest::newRow("freezing rain") << QStringLiteral("冻雨") << false;
    // The text is matched as it stands: a space on either side is enough to make it no rain.
    QTest::newRow("space before") << QStringLiteral(" 小雨") << false;
    QTest::newRow("space after") << QStringLiteral("小雨 ") << false;
    QTest::newRow("empty") << QString() << false;
}

void Test_Replies::rain_table()
{
    QFETCH(QString, condition);
    QFETCH(bool, rain);
    QCOMPARE(is_rain_condition(condition), rain);
}

void Test_Replies::string_end_data()
{
    // Each body starts with an opening quote at index 0. The expected end is the index of the
    // closing quote, or the body's size if the string is never closed.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("end");

    QTest::newRow("plain") << QByteArray(R"("ab":1)") << 3;
    // The bytes are quote, a, backslash, quote, b, quote: the quote at index 3 belongs to the
    // escape, so the string ends at 5.
    QTest::newRow("escaped quote") << QByteArray(R"("a\"b")") << 5;
    // The backslash at 3 is itself escaped by the one at 2, so the quote at 4 does close the
    // string. Looking just one byte back from the quote would get this wrong.
    QTest::newRow("escaped backslash") << QByteArray(R"("a\\")") << 4;
    QTest::newRow("not closed") << QByteArray(R"("abc)") << 4;
    // The escape's second byte would lie past the end.
    QTest::newRow("ends in a backslash") << QByteArray(R"("ab\)") << 4;
    // The body is 2 bytes long. Stepping over a two-byte escape from index 1 would give 3, so the
    // result has to be held to the size, 2.
    QTest::newRow("only a backslash") << QByteArray(R"("\)") << 2;
}

void Test_Replies::string_end()
{
    QFETCH(QByteArray, body);
    QFETCH(int, end);
    QCOMPARE(::string_end(body, 0), end);
}

void Test_Replies::json_flaw_data()
{
    QTest::addColumn<QByteArray>("body");
    // addColumn and QFETCH carry Json_Flaw through Qt's metatype system, which is what the
    // Q_DECLARE_METATYPE at the top is for.
    QTest::addColumn<Json_Flaw>("flaw");

    const auto none = Json_Flaw::None;
    const auto repeated = Json_Flaw::Repeated_Member;
    const auto control = Json_Flaw::Control_Character;
    // A name may come back in a nested object or in a sibling object of an array, and equal
    // strings in an array are values. Names clash within one object and nowhere else.
    QTest::newRow("none") << QByteArray(R"({"a":{"a":"a"},"b":["a","a"],"c":[{"a":1},{"a":2}]})") << none;
    QTest::newRow("same level") << QByteArray(R"({"a":1,"a":2})") << repeated;
    QTest::newRow("nested") << QByteArray(R"({"x":{"a":{},"a":[]}})") << repeated;
    QTest::newRow("escaped spelling") << QByteArray(R"({"a":{},"\u0061":[]})") << repeated;
    QTest::newRow("escaped quote in a name") << QByteArray(R"({"a\"":1,"a":2})") << none;
    QTest::newRow("value equals a name") << QByteArray(R"({"a":"a","b":"a"})") << none;
    // The body breaks off inside the second name. An unfinished name is not reported as a repeat;
    // the guard looks for its own flaws and leaves broken JSON to the parser.
    QTest::newRow("string ends in a backslash") << QByteArray(R"({"a":1,"a\)") << none;
    // Two adjacent literals join into a body of two bytes, a quote and a backslash, so the scan
    // meets an escape with nothing after it.
    QTest::newRow("body is one backslash in a string") << QByteArray(R"(")" "\\") << none;
    // Qt cuts a name at a raw NUL: these two names are one to it.
    QTest::newRow("raw NUL in names") << bytes("{\"\0s\":{\"\":\"\"},\"\0u\":\"\"}") << control;
    QTest::newRow("raw NUL after text") << bytes("{\"x\0\":1}") << control;
    QTest::newRow("raw tab in a value") << QByteArray("{\"a\":\"x\ty\"}") << control;
    // The control byte sits where an escape's second byte would be. A scan that jumps over two
    // bytes at each backslash without looking at the second would miss it.
    QTest::newRow("raw U+001F after a backslash") << QByteArray("{\"a\":\"\\\x1f\"}") << control;
    // Here the control characters are spelled as escapes, so the body holds printable ASCII. The
    // two names also differ after the decoded NUL, so they are no repeat.
    QTest::newRow("escaped control characters") << QByteArray(R"({"\u0000s":1,"\u0000u":"\t\n"})") << none;
    // CR, LF and tab are legal JSON whitespace between tokens; they count as a flaw inside a
    // string, not outside one.
    QTest::newRow("layout between tokens") << QByteArray("{\r\n\t\"a\" :\n [1,\t2]\n}\n") << none;
    // The limit is U+001F, so 0x7f passes. The bytes from 0xe4 on are negative where char is
    // signed, and a plain "less than 0x20" test on such a char would flag them.
    QTest::newRow("DEL and non-ASCII") << QByteArray("{\"a\":\"\x7f\xe4\xb8\xad\"}") << none;
}

void Test_Replies::json_flaw()
{
    QFETCH(QByteArray, body);
    QFETCH(Json_Flaw, flaw);
    QCOMPARE(::json_flaw(body), flaw);
}

void Test_Replies::reply_element_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("why"); // empty: an element is found

    QTest::newRow("good") << fixture(QStringLiteral("now_beijing.json")) << "";
    // A refusal still has a proper element. Its status is judged later, by read_now() and
    // read_forecast_day().
    QTest::newRow("status only") << s6::status_body(s6::Status::Invalid_Key) << "";
    QTest::newRow("not JSON") << QByteArray("<html>busy</html>") << "reply is not a JSON object";
    QTest::newRow("empty body") << QByteArray() << "reply is not a JSON object";
    QTest::newRow("top level is an array") << QByteArray("[1,2]") << "reply is not a JSON object";
    QTest::newRow("no HeWeather6") << QByteArray(R"({"weather":[{}]})") << "reply has no HeWeather6 element";
    QTest::newRow("HeWeather6 not a list") << QByteArray(R"({"HeWeather6":{}})") << "reply has no HeWeather6 element";
    QTest::newRow("empty HeWeather6") << QByteArray(R"({"HeWeather6":[]})") << "reply has no HeWeather6 element";
    QTest::newRow("element 0 not an object") << QByteArray(R"({"HeWeather6":["ok"]})") << "HeWeather6 element is not an object";
    // Both HeWeather6 lists are good by themselves; the repeat alone makes the reply unusable.
    QTest::newRow("repeated member") << QByteArray(R"({"HeWeather6":[{}],"HeWeather6":[{}]})") << "reply repeats a member name";
    QTest::newRow("raw NUL in names") << bytes("{\"HeWeather6\":[{}],\"\0a\":{},\"\0b\":[]}")
                                      << "reply has a control character in a string";
}

void Test_Replies::reply_element()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, why);

    QString reason;
    const auto element = ::reply_element(body, &reason);
    // An element and a reason exclude each other: a found element must leave the reason empty, and
    // a missing one must come with exactly the expected text.
    QCOMPARE(!element, !why.isEmpty());
    QCOMPARE(reason, why);
}

void Test_Replies::read_now_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("line"); // empty: nothing to show
    QTest::addColumn<QString>("why");

    QTest::newRow("good") << fixture(QStringLiteral("now_beijing.json")) << "晴  -1度  西北风  3级" << "";
    QTest::newRow("rain") << fixture(QStringLiteral("now_shanghai.json")) << "小雨  8度  东风  2级" << "";
    QTest::newRow("now missing") << now_with("now", QJsonValue::Undefined) << "" << "reply has no now.cond_txt";
    // A now that is not an object is reported like an absent one, by the first member that cannot
    // be found in it.
    QTest::newRow("now is a string") << now_with("now", QStringLiteral("晴")) << "" << "reply has no now.cond_txt";
    QTest::newRow("basic missing") << now_with("basic", QJsonValue::Undefined) << "" << "reply has no basic.location";
    QTest::newRow("temperature is a number") << now_with("now.tmp", 3) << "" << "now.tmp is not a string";
    QTest::newRow("city is a number") << now_with("basic.location", 101010100) << "" << "basic.location is not a string";
    // null is present but of the wrong type, so the reason is "is not a string" and not "reply has
    // no", which is kept for absent members.
    QTest::newRow("time is null") << now_with("update.loc", QJsonValue::Null) << "" << "update.loc is not a string";
    QTest::newRow("wind scale missing") << now_with("now.wind_sc", QJsonValue::Undefined) << "" << "reply has no now.wind_sc";
    QTest::newRow("unknown location") << s6::status_body(s6::Status::Unknown_Location) << ""
                                      << "service status \"unknown location\"";
    // A status the interface does not know is not repeated: it could be anything.
    QTest::newRow("unknown status") << QByteArray(R"({"HeWeather6":[{"status":"key 0123 refused"}]})") << ""
                                    << "service status is not ok";
}

void Test_Replies::read_now()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, line);
    QFETCH(QString, why);

    const auto element = ::reply_element(body);
    // Ends this row if there is no element, since the next steps dereference it. A failure here
    // means the row's body is wrong for this test, not that read_now() is.
    QVERIFY(element);
    QString reason;
    const auto now = ::read_now(*element, &reason);
    // No result is compared as an empty line, which matches the "" in the rows that expect nothing
    // to show.
    QCOMPARE(now ? now->line : QString(), line);
    QCOMPARE(reason, why);
}

void Test_Replies::read_forecast_day_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("line"); // empty: nothing to show
    QTest::addColumn<QString>("why");

    // Index 1 is tomorrow and 2 the day after. The fixture's list ends at index 2, which makes 3
    // the first index past the end.
    const QByteArray good = fixture(QStringLiteral("forecast_beijing.json"));
    QTest::newRow("tomorrow") << good << 1 << "小雨  -6 ~ 3度  北风 1-2级" << "";
    QTest::newRow("day after") << good << 2 << "阴  -5 ~ 1度  东北风 1-2级" << "";
    QTest::newRow("past the end") << good << 3 << "" << "daily_forecast has no day 3";
    QTest::newRow("negative") << good << -1 << "" << "daily_forecast has no day -1";
    // Taking out the last entry leaves indexes 0 and 1, so the day asked for is now just past the
    // end.
    QTest::newRow("two days only") << forecast_with("daily_forecast.2", QJsonValue::Undefined) << 2 << ""
                                   << "daily_forecast has no day 2";
    QTest::newRow("no list") << forecast_with("daily_forecast", QJsonValue::Undefined) << 1 << ""
                             << "reply has no daily_forecast list";
    // Edits address the entry as daily_forecast.2, while reasons write daily_forecast[2]. The
    // index in the reason shows which day was at fault.
    QTest::newRow("day 2 date is a number") << forecast_with("daily_forecast.2.date", 20261217) << 2 << ""
                                            << "daily_forecast[2].date is not a string";
    QTest::newRow("day 2 not an object") << forecast_with("daily_forecast.2", QStringLiteral("阴")) << 2 << ""
                                         << "daily_forecast[2] is not an object";
    QTest::newRow("day 2 low is a number") << forecast_with("daily_forecast.2.tmp_min", -5) << 2 << ""
                                           << "daily_forecast[2].tmp_min is not a string";
    QTest::newRow("day 2 wind missing") << forecast_with("daily_forecast.2.wind_sc", QJsonValue::Undefined) << 2
                                        << "" << "reply has no daily_forecast[2].wind_sc";
    // A status body has no daily_forecast at all, yet the reason names the status: the status has
    // to be checked before the list is looked for.
    QTest::newRow("invalid key") << s6::status_body(s6::Status::Invalid_Key) << 1 << ""
                                 << "service status \"invalid key\"";
}

void Test_Replies::read_forecast_day()
{
    QFETCH(QByteArray, body);
    QFETCH(int, index);
    QFETCH(QString, line);
    QFETCH(QString, why);

    const auto element = ::reply_element(body);
    QVERIFY(element);
    QString reason;
    const auto day = ::read_forecast_day(*element, index, &reason);
    QCOMPARE(day ? day->line : QString(), line);
    QCOMPARE(reason, why);
}

// The service's status replies, byte for byte, and each word read back.
void Test_Replies::status_replies()
{
    QCOMPARE(s6::status_body(s6::Status::Unknown_Location),
             QByteArray(R"({"HeWeather6":[{"status":"unknown location"}]})"));
    // Goes from status to word and back, so two of these statuses sharing a word would fail. The
    // list is written out by hand; a new status is not covered until it is added here.
    for (const auto status : {s6::Status::Ok, s6::Status::Unknown_Location, s6::Status::Invalid_Key,
                              s6::Status::No_Data, s6::Status::Unknown_Path,
                              s6::Status::Method_Not_Allowed}) {
        const QString word = QLatin1String(s6::status_word(status));
        QVERIFY(!word.isEmpty());
        QVERIFY(s6::status_from_word(word) == status);
    }
    // Words are matched with their case: the capital spelling must give no status.
    QVERIFY(!s6::status_from_word(QStringLiteral("OK")));
}

// Runs the tests on a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(Test_Replies)
#include "test_replies.moc"
