// Records shared by the street search: match flags, interpretations of a
// query's tokens, the query postcode and the scored results.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace orbisto {

// How one candidate street matched; merged by logical OR when a street is
// found several ways. The first ten are also the ranking model's features.
struct MatchFlags {
    bool street_exact = false;
    bool street_fuzzy = false;
    bool commune_exact = false;
    bool commune_prefix = false;
    bool pc_exact = false;
    bool pc_dept = false;
    bool ml = false;
    bool house = false;
    bool house_rep = false;
    bool number_requested = false;
    bool de_street_type = false;

    void merge(const MatchFlags& o) {
        street_exact |= o.street_exact;
        street_fuzzy |= o.street_fuzzy;
        commune_exact |= o.commune_exact;
        commune_prefix |= o.commune_prefix;
        pc_exact |= o.pc_exact;
        pc_dept |= o.pc_dept;
        ml |= o.ml;
        house |= o.house;
        house_rep |= o.house_rep;
        number_requested |= o.number_requested;
        de_street_type |= o.de_street_type;
    }
    bool operator==(const MatchFlags&) const = default;
};

inline int flag_score(const MatchFlags& f) {
    return (f.street_exact ? 3 : 2 * f.street_fuzzy) + (f.commune_exact ? 3 : 2 * f.commune_prefix) + 2 * f.pc_exact +
           (f.house_rep ? 2 : int(f.house));
}

// Candidate streets of one interpretation: street index -> flags.
using CandidateMap = std::unordered_map<std::uint32_t, MatchFlags>;

struct Interpretation {
    std::vector<std::uint16_t> tokens;  // positions in the token list: street text, then commune text
    bool has_number = false;
    std::uint32_t number = 0;
    std::uint32_t suffix_id = 0;
    bool from_parser = false;
    // Kept only when one of its streets holds the house: the reading of a
    // run of numbers whose earlier numbers end the street's name
    // (‹schouw 38 16›: house 16 of ‹schouw 38›).
    bool needs_house = false;
};

struct QueryPostcode {
    bool has = false;
    std::uint32_t value = 0;
};

// A finished result of a street search with the tail used for ordering.
struct ScoredResult {
    ResultRecord record;
    MatchFlags flags;
    std::array<float, 10> features{};
    std::int32_t similarity = 0;
    std::uint32_t house_distance = 0;
    std::uint32_t commune_weight = 0;
    std::uint32_t street = 0;
    // Kept by dropping leading or trailing words on the evidence of the
    // commune and postcode alone; such an answer loses to any other.
    bool deferred_locality_drop = false;
    bool street_type_agrees = false;  // the street's type word is one the query names
};

using Results = std::vector<ScoredResult>;

}  // namespace orbisto
