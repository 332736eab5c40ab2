/*
 * Builds six small address sheets in memory and gives the fuzz targets the tools to use them.
 * Tables of communes and streets are expanded into a description, each country adds its metadata
 * and profile entries, and the result is written to an image, loaded back and cached for the rest
 * of the process. Two helpers read or replace one section in the bytes of an image, and another
 * runs forward and reverse queries on a loaded sheet. A fixture that cannot be written or loaded
 * aborts the process.
 */
#include "fixtures.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/thread_state.h"
#include "query/pipeline/entry.h"
#include "reverse/reverse.h"
#include "sheet/container.h"
#include "sheet/pairing.h"
#include "writer/model.h"
#include "writer/profile.h"

namespace orbisto::fuzz {
namespace {

// Rounds to the nearest unit instead of truncating, so 52.52 becomes 525200000 even when the
// product falls just below it. 180 degrees gives 1800000000, which still fits 32 bits.
std::int32_t e7(double deg) { return static_cast<std::int32_t>(std::lround(deg * 1e7)); }

// One row of a street table. The commune is an index into the commune list passed along with it.
// The postcode pointers must not be null, since their first character is read; an empty string
// means none.
struct StreetPlan {
    const char* name;
    std::uint32_t commune;
    std::uint32_t houses;       // numbers 1..houses, every third with a suffix
    const char* postcode;       // street postcode text; empty: from the houses
    const char* alt_postcode;   // when set, every other house has this one
};

struct CommunePlan {
    const char* code;
    const char* name;
    std::uint32_t weight;
    double lat, lon;
};

// The street index runs across all communes and shifts both house numbers and coordinates, so
// streets of one commune start at different points. Nothing is random: the same tables always give
// the same description.
SheetDescription describe(const std::vector<CommunePlan>& communes, const std::vector<StreetPlan>& streets) {
    SheetDescription d;
    for (const CommunePlan& c : communes) d.communes.push_back({c.code, c.name, c.weight, e7(c.lat), e7(c.lon)});
    std::uint32_t s_index = 0;
    for (const StreetPlan& p : streets) {
        BuildStreet s;
        s.name = p.name;
        s.commune = p.commune;
        const CommunePlan& c = communes[p.commune];
        for (std::uint32_t n = 1; n <= p.houses; ++n) {
            BuildHouse h;
            // Numbers go up in twos from 1, 2 or 3, depending on the street index: index 0 gives
            // 1, 3, 5 and index 4 gives 2, 4, 6.
            h.number = n * 2 - 1 + (s_index % 3);
            // With street index 0, n = 3 becomes 5a and n = 6 becomes 11bis.
            if (n % 3 == 0) h.suffix = n % 2 ? "a" : "bis";
            // The first house of street 0 in Berlin lands at 52.52003, 13.4002: one step north for
            // n, and one step east from the line below.
            h.lat = e7(c.lat + 0.0004 * s_index + 0.00003 * n);
            // The n % 7 term returns to the street's base longitude at every seventh house, so a
            // longer street does not drift ever further east.
            h.lon = e7(c.lon + 0.0002 * double(n % 7) - 0.0003 * s_index);
            h.postcode = (p.alt_postcode[0] != '\0' && n % 2 == 0) ? p.alt_postcode : p.postcode;
            s.houses.push_back(std::move(h));
        }
        // A street gets a postcode of its own only when all its houses share it. Hauptstraße in
        // Berlin alternates between 10115 and 10117, so its text stays unset and the houses alone
        // carry the postcodes.
        if (p.postcode[0] != '\0' && p.alt_postcode[0] == '\0') s.postcode_text = p.postcode;
        d.streets.push_back(std::move(s));
        ++s_index;
    }
    return d;
}

void settings(SheetDescription& d, std::initializer_list<std::pair<const char*, const char*>> kv) {
    for (const auto& [k, v] : kv) d.profile.push_back(profile_entry(ProfileKind::settings, k, v));
}

// Hauptstraße exists in Berlin and in Lindenfeld, so the street name alone does not settle the
// commune. Rows refer to communes by position: a commune inserted in the middle would move the
// streets of those after it.
SheetDescription german() {
    SheetDescription d = describe(
        {{"11000000", "Berlin", 3600000, 52.52, 13.40},
         {"09162000", "München", 1500000, 48.137, 11.575},
         {"06433012", "Lindenfeld", 2100, 50.123, 8.43},
         {"05113000", "Essen", 580000, 51.45, 7.01},
         {"06435014", "Frankfurt am Main", 750000, 50.11, 8.68}},
        {{"Hauptstraße", 0, 6, "10115", "10117"},
         {"Unter den Linden", 0, 5, "10117", ""},
         {"Karl-Marx-Allee", 0, 4, "10243", ""},
         {"Straße des 17. Juni", 0, 3, "10623", ""},
         {"Leopoldstraße", 1, 5, "80802", ""},
         {"Marienplatz", 1, 2, "80331", ""},
         {"Hauptstraße", 2, 7, "61234", ""},
         {"Am Lindenhof", 2, 3, "61234", ""},
         {"Rüttenscheider Str.", 3, 4, "45130", "45131"},
         {"Zeil", 4, 3, "60313", ""},
         {"Dr.-Ruer-Platz", 3, 2, "45127", ""}});
    d.meta = {{"country", "de"}, {"layer", "addresses"}};
    d.profile.push_back(profile_entry(ProfileKind::street_type_words, "strasse"));
    d.profile.push_back(profile_entry(ProfileKind::street_abbreviations, "str", "strasse"));
    // Goes with the seed query "Zeil 3 ffm", which names the commune only by this short form.
    d.profile.push_back(profile_entry(ProfileKind::de_city_aliases, "ffm", "frankfurt am main"));
    d.profile.push_back(profile_entry(ProfileKind::de_abbreviations, "dr", "doktor"));
    d.profile.push_back(profile_entry(ProfileKind::de_street_types, "strasse"));
    d.profile.push_back(profile_entry(ProfileKind::de_country_words, "deutschland"));
    d.profile.push_back(profile_entry(ProfileKind::de_admin_tail_words, "landkreis"));
    settings(d, {{"postal_digits", "5"}});
    return d;
}

// Rue de Rivoli appears in two communes with different postcodes, 75001 and 92100.
SheetDescription french() {
    SheetDescription d = describe({{"75101", "Paris 1er Arrondissement", 17000, 48.862, 2.336},
                                   {"75111", "Paris 11e Arrondissement", 147000, 48.859, 2.38},
                                   {"69381", "Lyon 1er Arrondissement", 29000, 45.767, 4.834},
                                   {"13055", "Marseille", 870000, 43.296, 5.37},
                                   {"92012", "Boulogne-Billancourt", 120000, 48.835, 2.241}},
                                  {{"Rue de Rivoli", 0, 6, "75001", ""},
                                   {"Rue Saint-Honoré", 0, 4, "75001", ""},
                                   {"Boulevard Voltaire", 1, 5, "75011", ""},
                                   {"Rue de la République", 2, 4, "69001", ""},
                                   {"La Canebière", 3, 3, "13001", ""},
                                   {"Avenue du Général Leclerc", 4, 4, "92100", ""},
                                   {"Rue de Rivoli", 4, 2, "92100", ""}});
    d.meta = {{"country", "fr"}, {"layer", "addresses"}};
    d.profile.push_back(profile_entry(ProfileKind::street_abbreviations, "bd", "boulevard"));
    d.profile.push_back(profile_entry(ProfileKind::street_abbreviations, "av", "avenue"));
    d.profile.push_back(profile_entry(ProfileKind::street_type_synonyms, "bd", "boulevard"));
    d.profile.push_back(profile_entry(ProfileKind::label_words, "chez"));
    return d;
}

SheetDescription spanish() {
    SheetDescription d = describe({{"26089", "Logroño", 150000, 42.465, -2.445},
                                   {"26036", "Calahorra", 24000, 42.305, -1.965},
                                   {"26138", "Haro", 11000, 42.577, -2.847}},
                                  {{"Calle de la Gran Vía", 0, 5, "26005", ""},
                                   {"Avenida de Portugal", 0, 4, "26001", ""},
                                   {"Calle del Marqués de Vallejo", 0, 3, "26001", ""},
                                   {"Paseo del Mercadal", 1, 3, "26500", ""},
                                   {"Plaza de la Paz", 2, 2, "26200", ""}});
    d.meta = {{"country", "es"}, {"layer", "addresses"}};
    d.profile.push_back(profile_entry(ProfileKind::prefix_street_types, "calle"));
    d.profile.push_back(profile_entry(ProfileKind::street_abbreviations, "c", "calle"));
    d.profile.push_back(profile_entry(ProfileKind::street_abbreviations, "avda", "avenida"));
    return d;
}

// Roma is a commune here and also part of street names in the two others, so the word can be read
// either way.
SheetDescription italian() {
    SheetDescription d = describe({{"006003", "Alessandria", 92000, 44.913, 8.615},
                                   {"058091", "Roma", 2800000, 41.893, 12.483},
                                   {"006039", "Casale Monferrato", 33000, 45.133, 8.45}},
                                  {{"Via Milano", 0, 5, "15121", ""},
                                   {"Corso Roma", 0, 4, "15121", ""},
                                   {"Via del Corso", 1, 6, "00186", ""},
                                   {"Piazza Navona", 1, 3, "00186", ""},
                                   {"Via Roma", 2, 3, "15033", ""}});
    d.meta = {{"country", "it"}, {"layer", "addresses"}};
    d.profile.push_back(profile_entry(ProfileKind::locality_aliases, "rome", "roma"));
    return d;
}

// Names are Cyrillic except for one street written in Latin letters, which puts both scripts in
// one sheet.
SheetDescription russian() {
    SheetDescription d = describe({{"45000000", "Москва", 12600000, 55.756, 37.617},
                                   {"45263000", "Зеленоград", 250000, 55.99, 37.21}},
                                  {{"Тверская улица", 0, 5, "125009", ""},
                                   {"улица Маршала Жукова", 0, 3, "123308", ""},
                                   {"Ulitsa Zhukova", 1, 3, "124482", ""},
                                   {"проспект Мира", 0, 4, "129090", ""}});
    d.meta = {{"country", "ru"}, {"layer", "addresses"}};
    // Several values hold lists separated by blanks; the title aliases are short:full pairs.
    settings(d, {{"enabled", "1"},
                 {"regions", "oblast moskovskaya"},
                 {"forms", "comma hyphen"},
                 {"postal_digits", "6"},
                 {"postal_split", "3"},
                 {"street_titles", "marshala generala"},
                 {"street_title_aliases", "marsh:marshala gen:generala"}});
    d.profile.push_back(profile_entry(ProfileKind::region_mention_table, "moskovskaya", "moskva"));
    return d;
}

SheetDescription dutch_v6() {
    SheetDescription d = describe({{"0014", "Groningen", 230000, 53.219, 6.567},
                                   {"0106", "Assen", 68000, 52.993, 6.564}},
                                  {{"Herestraat", 0, 5, "9711LA", ""},
                                   {"Oude Ebbingestraat", 0, 3, "9712HC", ""},
                                   {"Brink", 1, 4, "9401HS", ""}});
    d.format_version = 6;
    d.meta = {{"country", "nl"}, {"layer", "addresses"}};
    d.profile.push_back(profile_entry(ProfileKind::street_abbreviations, "str", "straat"));
    ParserModelData parser;
    parser.buckets = 16;
    parser.biases = {0.5f, 0.1f, 0.0f, -0.2f, -1.0f, -2.0f};
    // Fills 6 biases times 16 buckets, 96 weights, with a fixed pattern from -1.25 to 1.25. The
    // cast to int comes before the subtraction because an unsigned remainder below 5 would wrap
    // around: i = 1 gives 37 % 11 = 4, then -1, then -0.25.
    for (std::size_t i = 0; i < parser.biases.size() * parser.buckets; ++i)
        parser.weights.push_back(static_cast<float>(int(i * 37 % 11) - 5) * 0.25f);
    d.parser_section = *write_parser_model(parser);
    RankModel rank;
    rank.bias = -1.5f;
    rank.weights = {2.0f, 0.8f, 1.2f, 0.4f, 0.9f, 0.3f, 0.2f, 1.5f, 0.6f, -0.5f};
    d.rank_section = *write_rank_model(rank);
    return d;
}

// Being noreturn lets a function with a result end in this call without a return statement.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "fuzz fixture: %s\n", what.c_str());
    std::abort();
}

struct Built {
    std::string image;
    std::shared_ptr<const Sheet> sheet;
};

// The lock is held while a fixture is built, so a second thread asking for the same country waits
// instead of building it again. The returned reference stays valid after the lock is released,
// because a std::map does not move its elements on insertion and nothing is erased.
const Built& built(std::string_view country) {
    static std::mutex mu;
    // The transparent comparison lets find take the string_view without making a string first.
    static std::map<std::string, Built, std::less<>> cache;
    std::lock_guard lock(mu);
    if (auto it = cache.find(country); it != cache.end()) return it->second;
    auto image = write_sheet(fixture_description(country));
    if (!image.ok()) die("cannot write the " + std::string(country) + " fixture: " + image.error().message);
    auto sheet = load_sheet_bytes(*image, std::string(country) + ".sheet");
    if (!sheet.ok()) die("cannot load the " + std::string(country) + " fixture: " + sheet.error().message);
    // The image is moved into the cache only after the sheet has been loaded from it.
    return cache.emplace(std::string(country), Built{std::move(*image), std::move(*sheet)}).first->second;
}

// Overwrites bytes that must already exist, since the string is not grown. The lowest byte goes
// first: 300 is stored as 0x2C, 0x01 and then zeros. The width may be at most 8, or the shift
// would exceed the 64-bit value.
void put_le(std::string& out, std::size_t at, std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The first house of the first street that has one, else the anchor.
std::optional<GeoPoint> some_point(const Sheet& sheet) {
    // Looks at four streets at most, so a sheet with very many empty streets stays cheap.
    const std::uint64_t streets = std::min<std::uint64_t>(sheet.street_count(), 4);
    for (std::uint64_t s = 0; s < streets; ++s) {
        HouseCursor cursor = house_entries(sheet, s);
        HouseEntry h;
        if (cursor.next(&h)) return GeoPoint{from_e7(h.lat), from_e7(h.lon)};
    }
    // May itself be empty, so callers have to test the result.
    return sheet.country_anchor;
}

// The clock belongs to the calling thread, so only differences between two readings on the same
// thread mean anything.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

InputScope::InputScope(double seconds) : limit_(seconds), start_(thread_cpu_seconds()) {
    // The environment overrides the limit given by the target. Zero or less turns the check off,
    // and so does text that is not a number, for which atof gives 0.
    if (const char* env = std::getenv("ORBISTO_FUZZ_CPU_LIMIT"); env != nullptr && *env != '\0')
        limit_ = std::atof(env);
}

InputScope::~InputScope() {
    // Runs before the clock is read, so the time spent freeing the memos counts too. Locals
    // declared after the scope are destroyed before it, so their cleanup is also measured.
    forget_thread_memos();
    const double spent = thread_cpu_seconds() - start_;
    if (limit_ > 0 && spent > limit_) {
        std::fprintf(stderr, "fuzz: input took %.2f s of CPU time (limit %.2f s)\n", spent, limit_);
        std::abort();
    }
}

const std::vector<std::string>& fixture_countries() {
    // Every code listed here needs a branch in fixture_description, which aborts on one it does
    // not know.
    static const std::vector<std::string> countries = {"de", "fr", "es", "it", "ru", "nl"};
    return countries;
}

SheetDescription fixture_description(std::string_view country) {
    if (country == "de") return german();
    if (country == "fr") return french();
    if (country == "es") return spanish();
    if (country == "it") return italian();
    if (country == "ru") return russian();
    if (country == "nl") return dutch_v6();
    die("no fixture for country " + std::string(country));
}

const std::string& fixture_image(std::string_view country) { return built(country).image; }
const Sheet& fixture_sheet(std::string_view country) { return *built(country).sheet; }

// The result is a view into the caller's image and must not outlive it. An invalid container or an
// id out of range gives an empty view, just like an empty section.
std::string_view section_of(std::string_view image, unsigned id) {
    auto header = validate_container(image);
    if (!header.ok() || id == 0 || id > kMaxSections) return {};
    const SectionRange r = header->sections[id];
    return image.substr(r.offset, r.length);
}

std::string with_section(std::string_view image, unsigned id, std::string_view payload) {
    std::string out(image);
    if (!validate_container(image).ok() || id == 0 || id > kMaxSections) return out;
    // Byte 5 holds the number of entries, and the entries follow from byte 6, 17 bytes each: one
    // for the id, eight for the offset, eight for the length. The third entry thus starts at 6 +
    // 34 = 40.
    const unsigned count = static_cast<std::uint8_t>(image[5]);
    std::size_t at = 0;
    for (unsigned i = 0; i < count; ++i)
        if (static_cast<std::uint8_t>(image[6 + 17 * i]) == id) at = 6 + 17 * i;
    // Zero can mean "not found" because no entry starts before byte 6.
    if (at == 0) {
        if (count >= kMaxSections) return out;
        // The new entry is written over the bytes after the last one, not inserted, so the offsets
        // of the other sections still hold.
        at = 6 + 17 * count;
        out[5] = static_cast<char>(count + 1);
        out[at] = static_cast<char>(id);
    }
    // Must come before the append, while the size is still the position where the payload will
    // start. For a 1000-byte image and a 24-byte payload the entry says offset 1000, length 24.
    // The old payload stays in the image, but its entry no longer points to it.
    put_le(out, at + 1, payload.empty() ? 0 : out.size(), 8);
    put_le(out, at + 9, payload.size(), 8);
    out += payload;
    return out;
}

void exercise_sheet(const Sheet& sheet) {
    // Few queries: each runs the whole driver, the cost of one input.
    std::vector<std::string> queries;
    if (sheet.street_count() > 0) {
        // Half the count is a valid index for any count above zero: one street gives 0, eleven
        // give 5.
        const StreetRecord r = street_record(sheet, sheet.street_count() / 2);
        const std::string street(street_name(sheet, r));
        const std::string commune(commune_name(sheet, r.commune));
        const std::string postcode = street_postcode_text(sheet, r);
        queries.push_back(street + " 3, " + postcode + " " + commune);
        // A misspelt street runs the fuzzy fallbacks, by far the dearest
        // step: only for one sheet in four, picked by its bytes.
        std::uint32_t h = 2166136261u;
        // Hashes every byte of the sheet, so the choice depends on the input alone and a failing
        // input takes the same path when run again.
        for (char c : sheet.mapping->bytes()) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
        if (h % 4 == 0) {
            std::string misspelt = street;
            // Drops one byte, not one character: Hauptstraße has 12 bytes and becomes Hauptsraße,
            // while a name in Cyrillic is left with half a letter and so with invalid UTF-8.
            if (misspelt.size() > 3) misspelt.erase(misspelt.size() / 2, 1);
            queries.push_back(misspelt + " 1, " + commune + ", region");
        }
    } else {
        queries.push_back("Hauptstr. 5, 10115 Berlin");
    }
    for (const std::string& q : queries) geocode_query(sheet, nullptr, q, 5);
    // Skipped when the sheet has neither a house in its first streets nor an anchor.
    if (auto p = some_point(sheet)) (void)reverse_entry(sheet, p->lat, p->lon, 3);
    (void)check_layer_pair(sheet, sheet);
}

// Some queries ask for houses the fixtures lack: Leopoldstraße has index 4 and so the numbers 2,
// 4, 6a, 8 and 10, but the query wants 9. Changing the tables or the numbering changes which
// queries match exactly.
std::vector<std::string> seed_queries() {
    return {
        "Hauptstraße 5, 10115 Berlin",
        "Hauptstr. 7 Lindenfeld",
        "hauptstrasse 3a 61234",
        "Unter den Linden 3, Berlin",
        "Karl Marx Allee 4 10243 Berlin Deutschland",
        "Leopoldstr 9 80802 München",
        "Rüttenscheider Straße 4, 45131 Essen",
        "Dr. Ruer Platz 2 Essen",
        "Zeil 3 ffm",
        "Strasse des 17 Juni 5, Berlin",
        "12 rue de Rivoli, 75001 Paris",
        "3bis bd Voltaire Paris 11e",
        "Rue Saint Honore 4 Paris",
        "chez Dupont, 10 rue de la République Lyon",
        "la canebiere marseille",
        "Avenue du Gal Leclerc 2 Boulogne",
        "Calle Gran Vía 5, Logroño",
        "C/ Marqués de Vallejo 3 26001 Logroño",
        "avda portugal 2 logrono",
        "Plaza de la Paz 1, Haro, La Rioja",
        "Via Milano 5, 15121 Alessandria AL",
        "Via del Corso 7 Roma",
        "Piazza Navona 3 rome",
        "Тверская улица, 5, Москва",
        "ул. Маршала Жукова 3 Москва",
        "Ulitsa Marshala Zhukova 3, Zelenograd, oblast, 124482",
        "проспект Мира 4 - moskovskaya",
        "Herestraat 5, 9711 LA Groningen",
        "Brink 2 Assen",
        "10115",
        "Berlin",
        "5",
        "",
        ",,,,,",
        "straße straße straße straße straße straße straße straße straße straße 1",
        "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34",
        "\xff\xfe\xc3(\xe2\x82",
        "Hauptstraße\t5\n10115\rBerlin",
        "Ｈａｕｐｔｓｔｒａｓｓｅ　５",
    };
}

}  // namespace orbisto::fuzz
