// Scoring, confidence, flags and order of the results of one street search.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/search/types.h"

namespace orbisto {

struct Sheet;
struct SearchOptions;

// Reference point of a search: a named city, else the sheet's country anchor.
struct SearchReference {
    bool present = false;
    bool is_country_anchor = false;
    double lat = 0, lon = 0;
};

// A caller's street list (the German rules pass the streets of one commune)
// with the position results are measured from.
struct CallerStreets {
    std::vector<std::uint32_t> streets;
    double lat = 0, lon = 0;
    bool operator==(const CallerStreets&) const = default;
};

float confidence_of(const char* precision, const MatchFlags& flags);

// A street name normalized, its words sorted bytewise and joined with single
// spaces: ‹Straße Am Hof› and ‹Am Hof Straße› share a key.
std::string sorted_word_key(std::string_view name);

// The flags list in its fixed order, from the match flags.
std::vector<const char*> flag_names(const MatchFlags& flags);

// Query words for the similarity: the search text's words that are not all
// digits, each with its Serbian-Latin and Latin-to-Cyrillic forms.
std::vector<std::string> similarity_words(std::string_view text);

ScoredResult build_result(const Sheet& sheet, std::uint32_t street, MatchFlags flags, const Interpretation& interp,
                          const QueryPostcode& postcode, const std::vector<std::string>& query_words);

// Marks the results whose street type (the first or last word of the
// street's name that is a street-type word) is one the query text names,
// written out or abbreviated (‹bd› for ‹boulevard›).
void mark_street_type_agreement(std::vector<ScoredResult>* results, std::string_view text);

// Score, then street-type agreement, similarity, postcode distance, house
// distance, distance to the caller's streets and to the reference, commune
// weight.
void order_results(std::vector<ScoredResult>* results, const QueryPostcode& postcode, const CallerStreets* caller,
                   const SearchReference& reference);

// Reference promotion, the German reordering hook, `ambiguous_far`, cut to k.
// `options` are the search's (none: a search without options).
void finish_search(const Sheet& sheet, std::vector<ScoredResult>* results, std::uint64_t k,
                   const QueryPostcode& postcode, const CallerStreets* caller, const SearchReference& reference,
                   const SearchOptions* options = nullptr);

}  // namespace orbisto
