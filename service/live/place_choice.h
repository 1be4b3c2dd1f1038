// SPDX-License-Identifier: MIT
// Which place a location typed into the window means: the text read as
// coordinates or as "name, qualifier", Open-Meteo's search reply read into
// candidates, and the one rule that picks among them. Pure: no network, no
// clock. The rule and why: docs/gateway-upstream.md, "The choice of place".
#pragma once

#include "live/place.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// ---- What was typed.

struct Place_Request
{
    enum class Kind {
        Name,        // search for name, narrowed by the qualifiers
        Coordinates, // "longitude,latitude": place is the whole answer
        Unknown,     // nothing to search for, or coordinates out of range
    };
    Kind kind = Kind::Unknown;
    QString name;           // what the search is asked for
    QStringList qualifiers; // each must match a region or the country
    // The language the search answers in: "zh", or "en" when a qualifier
    // is a Latin region or country name, which only the English reply spells
    // in Latin letters.
    QString language = QStringLiteral("zh");
    Gateway_Place place; // Coordinates only; named by the text as given
};

// Coordinates as the retired s6 interface took them, longitude first, in
// decimal degrees ("116.40,39.90", |longitude| <= 180, |latitude| <= 90);
// otherwise a name and its qualifiers, each after an ASCII or full-width
// comma ("springfield, illinois", "北京，北京市", "paris, us").
Place_Request read_place_request(const QString &typed);

// ---- What the search answered.

enum class Place_Lookup { Found, No_Match, Bad_Reply };

struct Place_Candidate
{
    Gateway_Place place;
    QString feature_code; // GeoNames': "PPLC", "PPLA2", "PPL"...
    QString country_code; // ISO 3166-1 alpha-2
    QStringList regions;  // admin1 to admin4, those the place has
    double population = 0;
};

struct Search_Reply
{
    Place_Lookup lookup = Place_Lookup::Bad_Reply;
    QVector<Place_Candidate> candidates; // in Open-Meteo's order
};

// A reply without "results" (or with an empty list) is No_Match; one that is
// not shaped like a search reply, or whose results are all unusable (no
// name, coordinates missing or out of range), is Bad_Reply. Unusable results
// among usable ones are skipped.
Search_Reply read_search(const QByteArray &search_body);

// ---- The choice.

// The index of the candidate meant, or -1 when no candidate matches every
// qualifier. First a name equal to the one typed, where the two are in the
// same script (the reply's language decides the script of its names); then
// a capital or administrative seat (PPLC, PPLG, PPLA to PPLA5) before any
// other place; then the larger population; then Open-Meteo's order.
int choose_place(const Place_Request &request, const QVector<Place_Candidate> &candidates);

// read_search and choose_place together: Found with *place set, No_Match
// when nothing matches, Bad_Reply when the reply is not usable.
Place_Lookup find_place(const Place_Request &request, const QByteArray &search_body,
                        Gateway_Place *place);
