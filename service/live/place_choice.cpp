// SPDX-License-Identifier: MIT
#include "live/place_choice.h"

#include "core/json_guard.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>
#include <optional>
#include <utility>

namespace {

// Turns typed text and Open-Meteo's search reply into one chosen place. read_place_request yields
// either finished coordinates or a name with qualifiers and the language to search in; find_place
// then runs read_search over the reply and choose_place over its candidates. The language ties the
// two halves together: choose_place takes it as the script of the reply's names, so the body has
// to come from a search made in the request's language. No state is kept between calls.
enum class Script { Han, Latin, Other };

// U+FF0C is the full-width comma. The coordinate pattern in read_place_request accepts the same
// two characters, so a change here belongs there too.
bool is_comma(QChar c)
{
    return c == QLatin1Char(',') || c == QChar(0xFF0C);
}

// Folded for comparison: compatibility forms (full-width letters) as their
// plain ones, accents dropped, case folded, runs of white space as one.
QString folded(const QString &text)
{
    // KD form splits "ü" into "u" and a combining mark, and the loop drops the mark, so "Zürich"
    // and "zurich" fold to the same text.
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing && c.category() != QChar::Mark_SpacingCombining
            && c.category() != QChar::Mark_Enclosing)
            out.append(c);
    }
    return out.toCaseFolded().simplified();
}

// One Han character is enough, even after Latin letters: "abc北" is Han. A letter of another script
// met before it gives Other, and so does text with no letters at all, such as "123".
Script script_of(const QString &text)
{
    bool latin = false;
    for (const QChar c : text) {
        if (c.script() == QChar::Script_Han)
            return Script::Han;
        if (c.isLetter()) {
            if (c.script() != QChar::Script_Latin)
                return Script::Other;
            latin = true;
        }
    }
    return latin ? Script::Latin : Script::Other;
}

// A region's name without the word for its rank, so that "北京市" meets
// "北京" and "sichuan sheng" meets "sichuan"; at most one, longest first.
QString without_rank(const QString &folded_name)
{
    // The order matters: "自治区" has to be tried before "区", or "内蒙古自治区" would be cut to "内蒙古自治".
    // The Latin words start with a space, so a name that merely ends in the same letters, like
    // "yushi", stays whole.
    static const QStringList ranks = {
        QStringLiteral("特别行政区"), QStringLiteral("维吾尔自治区"), QStringLiteral("壮族自治区"),
        QStringLiteral("回族自治区"), QStringLiteral("自治区"), QStringLiteral("自治州"),
        QStringLiteral("地区"), QStringLiteral("省"), QStringLiteral("市"), QStringLiteral("县"),
        QStringLiteral("区"), QStringLiteral("盟"), QStringLiteral(" municipality"),
        QStringLiteral(" prefecture"), QStringLiteral(" province"), QStringLiteral(" county"),
        QStringLiteral(" region"), QStringLiteral(" state"), QStringLiteral(" sheng"),
        QStringLiteral(" city"), QStringLiteral(" shi"),
    };
    for (const QString &rank : ranks) {
        // The size test keeps a name that is nothing but a rank word from becoming empty.
        if (folded_name.size() > rank.size() && folded_name.endsWith(rank))
            return folded_name.left(folded_name.size() - rank.size());
    }
    return folded_name;
}

// Both sides lose their rank word, so "sichuan sheng" also meets "Sichuan Province". Fields the
// place lacks are empty and are skipped.
bool qualifier_matches(const QString &qualifier, const Place_Candidate &candidate)
{
    const QString q = folded(qualifier);
    QStringList fields = candidate.regions;
    fields << candidate.place.country << candidate.country_code;
    for (const QString &field : fields) {
        const QString f = folded(field);
        if (!f.isEmpty() && (f == q || without_rank(f) == without_rank(q)))
            return true;
    }
    return false;
}

// The seven codes count alike: a capital gains nothing here over a PPLA5 seat, and population
// decides between them in choose_place. The comparison is case-sensitive.
bool is_seat(const QString &feature_code)
{
    static const QStringList seats = {
        QStringLiteral("PPLC"),  QStringLiteral("PPLG"),  QStringLiteral("PPLA"),
        QStringLiteral("PPLA2"), QStringLiteral("PPLA3"), QStringLiteral("PPLA4"),
        QStringLiteral("PPLA5"),
    };
    return seats.contains(feature_code);
}

// Empty for a missing member as well as for one that is not a number, since 0 is a real coordinate
// and could not stand for absence.
std::optional<double> finite_at(const QJsonObject &object, const char *member)
{
    const QJsonValue value = object.value(QLatin1String(member));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

QString text_at(const QJsonObject &object, const char *member)
{
    return object.value(QLatin1String(member)).toString();
}

std::optional<Place_Candidate> candidate_of(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject result = value.toObject();
    const QJsonValue name = result.value(QLatin1String("name"));
    const auto latitude = finite_at(result, "latitude");
    const auto longitude = finite_at(result, "longitude");
    // The optionals are tested for presence, not value, so a place on the equator with latitude 0
    // passes. The limits themselves, 90 and 180, are allowed.
    if (!name.isString() || name.toString().trimmed().isEmpty() || !latitude || !longitude
        || std::fabs(*latitude) > 90.0 || std::fabs(*longitude) > 180.0)
        return std::nullopt;
    Place_Candidate candidate;
    candidate.place.name = name.toString();
    candidate.place.latitude = *latitude;
    candidate.place.longitude = *longitude;
    // Open-Meteo leaves out what a place lacks; these stay empty then.
    candidate.place.timezone = text_at(result, "timezone");
    candidate.place.country = text_at(result, "country");
    candidate.place.admin1 = text_at(result, "admin1");
    candidate.feature_code = text_at(result, "feature_code");
    candidate.country_code = text_at(result, "country_code");
    // admin1 is kept here as well as in place, because qualifier_matches looks at regions and not
    // at place.admin1.
    for (const char *member : {"admin1", "admin2", "admin3", "admin4"}) {
        const QString region = text_at(result, member);
        if (!region.isEmpty())
            candidate.regions << region;
    }
    // An unknown population counts as 0, so such a place loses to one with a known population when
    // name and seat are equal.
    candidate.population = finite_at(result, "population").value_or(0);
    return candidate;
}

} // namespace

Place_Request read_place_request(const QString &typed)
{
    Place_Request request;
    const QString text = typed.trimmed();
    // Digits are required before a decimal point, and after one if it is there: ".5,3" does not
    // match and is read as a name with a qualifier. The anchors make the pair the whole text.
    static const QRegularExpression coordinates(QStringLiteral(
        R"(^([+-]?\d+(?:\.\d+)?)\s*[,\x{FF0C}]\s*([+-]?\d+(?:\.\d+)?)$)"));
    const QRegularExpressionMatch match = coordinates.match(text);
    if (match.hasMatch()) {
        const double longitude = match.captured(1).toDouble();
        const double latitude = match.captured(2).toDouble();
        // A pair out of range stays Unknown instead of being searched for as a name.
        // "39.90,116.40", typed latitude first, ends here because 116.40 is over 90.
        if (std::fabs(longitude) > 180.0 || std::fabs(latitude) > 90.0)
            return request;
        request.kind = Place_Request::Kind::Coordinates;
        request.place.name = text;
        request.place.longitude = longitude;
        request.place.latitude = latitude;
        return request;
    }

    QStringList parts;
    QString part;
    for (const QChar c : text) {
        if (is_comma(c)) {
            parts << part.trimmed();
            part.clear();
        } else {
            part.append(c);
        }
    }
    // The text after the last comma, or all of it when there is none. This append also guarantees
    // takeFirst an element, even for empty input.
    parts << part.trimmed();
    request.name = parts.takeFirst();
    // Empty text or a leading comma leaves nothing to search for, and kind is still Unknown.
    if (request.name.isEmpty())
        return request;
    for (const QString &qualifier : std::as_const(parts)) {
        if (qualifier.isEmpty())
            continue;
        request.qualifiers << qualifier;
        // A country code is the same in every language; a longer Latin name
        // is only written in Latin letters in the English reply.
        if (script_of(qualifier) == Script::Latin && qualifier.size() > 2)
            request.language = QStringLiteral("en");
    }
    request.kind = Place_Request::Kind::Name;
    return request;
}

Search_Reply read_search(const QByteArray &search_body)
{
    Search_Reply reply;
    // The service runs for days: a body that would make Qt's parser leak is
    // refused like any other that is not JSON.
    const std::optional<QJsonDocument> doc = parse_guarded(search_body);
    // lookup starts as Bad_Reply, so the plain returns report that without setting it. A missing
    // "error" reads as false.
    if (!doc || !doc->isObject() || doc->object().value(QLatin1String("error")).toBool())
        return reply;
    const QJsonValue results = doc->object().value(QLatin1String("results"));
    if (results.isUndefined() || (results.isArray() && results.toArray().isEmpty())) {
        reply.lookup = Place_Lookup::No_Match;
        return reply;
    }
    if (!results.isArray())
        return reply;
    for (const QJsonValue &result : results.toArray()) {
        if (const auto candidate = candidate_of(result))
            reply.candidates << *candidate;
    }
    // When there were results but none was usable, this stays Bad_Reply; No_Match is kept for a
    // search that really found nothing.
    if (!reply.candidates.isEmpty())
        reply.lookup = Place_Lookup::Found;
    return reply;
}

int choose_place(const Place_Request &request, const QVector<Place_Candidate> &candidates)
{
    const Script reply_script
        = request.language == QLatin1String("zh") ? Script::Han : Script::Latin;
    const QString name = folded(request.name);
    // For "Paris" with a "zh" reply the scripts differ, so no candidate counts as having the same
    // name, and seat and population decide. Without this test, a place whose name happened to be
    // left in Latin letters would win.
    const bool names_comparable = script_of(request.name) == reply_script;

    struct Rank
    {
        bool same_name;
        bool seat;
        double population;
        // Each field counts only when the ones before it are equal: a village with the typed name
        // beats a seat of two million with another name.
        bool operator>(const Rank &other) const
        {
            if (same_name != other.same_name)
                return same_name;
            if (seat != other.seat)
                return seat;
            return population > other.population;
        }
    };
    int best = -1;
    Rank best_rank{};
    for (int i = 0; i < candidates.size(); ++i) {
        const Place_Candidate &candidate = candidates.at(i);
        bool qualified = true;
        // Without qualifiers the loop does nothing and each candidate stays in.
        for (const QString &qualifier : request.qualifiers)
            qualified = qualified && qualifier_matches(qualifier, candidate);
        if (!qualified)
            continue;
        const Rank rank{names_comparable && folded(candidate.place.name) == name,
                        is_seat(candidate.feature_code), candidate.population};
        // Strictly better only: on a tie the earlier one stays.
        if (best < 0 || rank > best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    return best;
}

Place_Lookup find_place(const Place_Request &request, const QByteArray &search_body,
                        Gateway_Place *place)
{
    const Search_Reply reply = read_search(search_body);
    if (reply.lookup != Place_Lookup::Found)
        return reply.lookup;
    const int chosen = choose_place(request, reply.candidates);
    // Found promises at least one candidate, so a negative index means the qualifiers ruled all of
    // them out. The caller's place is left untouched here.
    if (chosen < 0)
        return Place_Lookup::No_Match;
    *place = reply.candidates.at(chosen).place;
    return Place_Lookup::Found;
}
