#pragma once
// The start-time index keys each play by its day, not by its start's whole text: where
// the first ten characters of started_at are a date's digits (the stored form, and every
// form a play is written in) the number YYYYMMDD, in a third of the text's bytes; any other
// text or bytes their first ten characters as they are; a number nothing. Every number sorts
// before every text and every text before every blob, so the index holds the dated plays
// in the order of their dates, then the others in the order of their first characters.
//
// The first ten characters of a text compare as the whole text does, or leave it equal:
//   s >= lo  gives  key(s) >= key(lo),   s < hi  gives  key(s) <= key(hi)
// for a dated s and a dated bound, and for an undated s the same of the characters. So a
// window's statement names the keys its bounds fall on for the index to find, then compares
// the stored text exactly as it always has, and holds the same plays as before whatever
// forms the stored values take. A bound that is no date stands for the lowest or highest
// day, so the text alone decides.
//
// The index of the tracks' first plays is keyed the same way. Every statement that reads
// either must spell the key as the index does; these build it from the column or bound they
// are given.

#define MAVELIN_START_IS_DATED(v) \
    "typeof(" v ") = 'text' AND substr(" v ", 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
#define MAVELIN_START_DAY_NUMBER(v) "CAST(substr(" v ", 1, 4) || substr(" v ", 6, 2) || substr(" v ", 9, 2) AS INTEGER)"
#define MAVELIN_START_DAY(v)                                                                                \
    "(CASE WHEN " MAVELIN_START_IS_DATED(v) " THEN " MAVELIN_START_DAY_NUMBER(v) " WHEN typeof(" v ") IN " \
    "('text', 'blob') THEN substr(" v ", 1, 10) END)"

// The lowest and highest date key a window's bound reaches.
#define MAVELIN_FROM_DAY(lo) \
    "COALESCE(CASE WHEN " MAVELIN_START_IS_DATED(lo) " THEN " MAVELIN_START_DAY_NUMBER(lo) " END, 0)"
#define MAVELIN_UNTIL_DAY(hi) \
    "COALESCE(CASE WHEN " MAVELIN_START_IS_DATED(hi) " THEN " MAVELIN_START_DAY_NUMBER(hi) " END, 99999999)"

// started_at >= lo, as the index can read it: the dated plays from the bound's day on and
// every undated text after them. The text's comparison comes first: SQLite tests the terms
// in their order, and where there is no index yet (the first minutes after an upgrade) the
// key is then worked out only for the rows the text lets through.
#define MAVELIN_STARTED_FROM(col, lo) col " >= " lo " AND " MAVELIN_START_DAY(col) " >= " MAVELIN_FROM_DAY(lo)
// lo <= started_at < hi, as the index can read it: the dated plays of the bounds' days, and
// the undated texts between the bounds' first ten characters (two ranges of the index).
#define MAVELIN_STARTED_BETWEEN(col, lo, hi)                                                                 \
    col " >= " lo " AND " col " < " hi " AND (" MAVELIN_START_DAY(col) " BETWEEN " MAVELIN_FROM_DAY(lo)      \
        " AND " MAVELIN_UNTIL_DAY(hi) " OR " MAVELIN_START_DAY(col) " BETWEEN substr(" lo ", 1, 10) AND substr(" \
            hi ", 1, 10))"
// started_at = v, as the index can read it. The unary plus keeps SQLite from putting v in
// place of the column in the key's term, which leaves that term no index to read.
#define MAVELIN_STARTED_AT(col, v) "+" col " = " v " AND " MAVELIN_START_DAY(col) " IS " MAVELIN_START_DAY(v)
// Newest start first in the index's order: by key, then by the start's text within it
// (the undated texts first, the numbers last, as every text sorts after every number).
#define MAVELIN_NEWEST_FIRST(col) MAVELIN_START_DAY(col) " DESC, " col " DESC"
