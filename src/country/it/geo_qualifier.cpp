/*
 * Picks one of several communes of the same name by the place named after it, and returns only
 * street results in that commune. Short tails of the words are tried as the place, then the words
 * just before as the commune name. The first name with 2 to 40 namesakes settles the outcome:
 * nullopt when distances leave doubt, otherwise a list that may be empty.
 */
#include "country/it/geo_qualifier.h"

#include <algorithm>

#include "base/geo.h"
#include "query/search/communes.h"
#include "query/search/scoring.h"
#include "sheet/sheet.h"
#include "text/words.h"

namespace orbisto {

std::optional<Results> geo_qualifier(const Sheet& sheet, const std::vector<std::string>& words, std::uint64_t k,
                                     const SearchOptions& options) {
    const std::size_t n = words.size();
    for (std::size_t q = 1; q <= 3 && q < n; ++q) {
        auto place = resolve_city_variants(sheet, join_words(words, n - q));
        if (!place) continue;
        // In ‹via roma castelnuovo verona›, q = 1 and c = 1 pair ‹castelnuovo› with ‹verona›; c +
        // q < n leaves at least one word in front.
        for (std::size_t c = 1; c <= 4 && c + q < n; ++c) {
            const std::vector<std::uint32_t> namesakes = communes_by_name(sheet, join_words(words, n - q - c, n - q));
            if (namesakes.size() < 2 || namesakes.size() > 40) continue;
            std::vector<std::pair<double, double>> pts;
            for (std::uint32_t cm : namesakes) {
                auto [lat, lon] = commune_point(sheet, cm);
                pts.emplace_back(from_e7(lat), from_e7(lon));
            }
            bool spread = false;
            for (std::size_t i = 0; i < pts.size() && !spread; ++i)
                for (std::size_t j = i + 1; j < pts.size() && !spread; ++j)
                    spread = haversine_km(pts[i].first, pts[i].second, pts[j].first, pts[j].second) > 80.0;
            if (!spread) return std::nullopt;
            std::vector<double> dist;
            for (auto& p : pts) dist.push_back(haversine_km(p.first, p.second, place->lat, place->lon));
            const std::size_t nearest = static_cast<std::size_t>(std::min_element(dist.begin(), dist.end()) - dist.begin());
            if (dist[nearest] > 120.0) return std::nullopt;
            // The runner-up must be at least 25 km farther away: with the nearest at 10 km,
            // another at 34 km refuses the choice, one at 35 km does not.
            for (std::size_t i = 0; i < dist.size(); ++i)
                if (i != nearest && dist[i] < dist[nearest] + 25.0) return std::nullopt;
            const std::uint32_t chosen = namesakes[nearest];
            // At least 10 results are requested even for a smaller k, since the commune filter
            // drops some; the cut to k follows it.
            Results found = search_streets(sheet, join_words(words, 0, n - q), std::max<std::uint64_t>(10, k), options);
            Results kept;
            for (ScoredResult& r : found) {
                if (street_record(sheet, r.street).commune != chosen) continue;
                r.record.confidence = confidence_of(r.record.precision, r.flags);
                if (r.record.score < 0) r.record.confidence = std::min(r.record.confidence, 0.4f);
                std::erase_if(r.record.flags, [](const char* f) { return std::string_view(f) == "ambiguous_far"; });
                r.record.flags.push_back("geo_qualifier");
                kept.push_back(std::move(r));
            }
            if (kept.size() > k) kept.resize(static_cast<std::size_t>(k));
            return kept;
        }
    }
    return std::nullopt;
}

}  // namespace orbisto
