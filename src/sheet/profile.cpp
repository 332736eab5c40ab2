/*
 * Supplies the word lists and text mappings that steer address parsing for a country. The built-in
 * profile is made once on first use; build_profile copies it and merges in the entries of a
 * sheet's profile section, or returns it unchanged when the section is unusable. A ProfileScope
 * puts a profile in force through thread_scopes and restores the previous one when it ends. The
 * lookups at the end take a profile explicitly or fall back on the one in force.
 */
#include "sheet/profile.h"

#include "text/normalize.h"


#include <algorithm>
#include <initializer_list>
#include <tuple>

#include "base/bytes.h"
#include "base/thread_state.h"
#include "text/utf8.h"

namespace orbisto {
namespace {

// Built-in tables. Lists keep this order; words are in comparison form.

const std::pair<const char*, const char*> kLocalityAliases[] = {
    {"den haag", "s gravenhage"},
    {"den bosch", "s hertogenbosch"},
    {"reggio emilia", "reggio nell emilia"},
};

// Several short forms may share one target, as ‹спб› and ‹питер› do. These pairs go into a list
// apart from the aliases, so locality_alias does not find them: with the built-in profile, ‹rome›
// gives no alias.
const std::pair<const char*, const char*> kLocalityAbbreviations[] = {
    {"спб", "санкт петербург"},
    {"мск", "москва"},
    {"екб", "екатеринбург"},
    {"нск", "новосибирск"},
    {"питер", "санкт петербург"},
    {"bg", "beograd"},
    {"ns", "novi sad"},
    {"amsterdam zo", "amsterdam"},
    {"moscow", "москва"},
    {"saint petersburg", "санкт петербург"},
    {"st petersburg", "санкт петербург"},
    {"rome", "roma"},
    {"milan", "milano"},
    {"naples", "napoli"},
    {"turin", "torino"},
    {"florence", "firenze"},
    {"venice", "venezia"},
    {"genoa", "genova"},
    {"padua", "padova"},
};

const std::pair<const char*, const char*> kStreetAbbreviations[] = {
    {"p zza", "piazza"},
    {"c so", "corso"},
    {"v le", "viale"},
    {"пр кт", "проспект"},
    {"б р", "бульвар"},
    {"пр т", "проспект"},
};

using Words = std::initializer_list<const char*>;

// An initializer_list does not own its words, but the array behind it lives as long as the list
// object it initializes. At namespace scope that is the whole run of the program.
const Words kCyrillicStreetTypes = {
    "улица", "проспект", "переулок", "набережная", "шоссе", "бульвар",
    "площадь", "проезд", "аллея", "тупик", "квартал", "микрорайон",
};
const Words kPrefixStreetTypes = {
    "rue", "avenue", "boulevard", "place", "impasse", "allee", "chemin", "route", "cours", "quai",
    "passage", "square", "via", "viale", "corso", "piazza", "largo", "vicolo", "strada",
};
const Words kStreetTypeWords = {
    "straat", "laan", "weg", "plein", "gracht", "dijk", "kade", "steeg",
    "singel", "hof", "ulica", "bulevar", "trg", "put", "kochasi", "kocha",
    "kuchasi", "mavze", "mavzesi", "dahasi", "daha", "prospekti", "piazzale", "salita",
};
const Words kComplexWords = {
    "массив", "massiv", "мкр", "микрорайон", "квартал", "kvartal",
    "жилой", "residential", "комплекс", "complex", "жк",
};
const Words kLocalityPrefixWords = {"г", "гор", "город", "gorod", "shahri", "sh"};
const Words kLocalityTypeWords = {"город", "grad", "sh"};
// Lookups compare whole texts, so ‹р н› matches when both parts are passed joined by one space,
// not when ‹р› or ‹н› is passed alone.
const Words kRegionWords = {
    "обл", "область", "области", "край", "края", "респ", "республика",
    "район", "района", "р н", "tumani", "tuman", "viloyat", "viloyati",
};
const Words kCountryNames = {
    "france", "francia", "frankrijk", "франция", "italia", "italy", "italie", "италия",
    "srbija", "serbia", "сербия", "србија", "россия", "russia", "рф", "узбекистан",
    "uzbekistan", "ozbekiston", "nederland", "netherlands", "holland", "нидерланды",
};
// The two words of ‹российская федерация› are listed separately, so they match word by word and
// not as one phrase.
const Words kTrailingNoiseWords = {
    "france", "francia", "франция", "nederland", "netherlands", "holland", "нидерланды",
    "italia", "italy", "italie", "италия", "srbija", "serbia", "сербия", "србија",
    "россия", "russia", "рф", "федерация", "российская", "uzbekistan", "узбекистан",
    "ozbekiston", "europe", "европа",
};
const Words kSettlementTypeWords = {
    "территория", "тер", "муниципальный", "округ", "поселение", "городской", "деревня", "дер",
    "село", "поселок", "пос", "рп", "пгт", "аул", "кишлак",
};
// A word may stand in several tables, as ‹квартал› does; each table fills its own profile field,
// so removing it here leaves the others untouched.
const Words kGardenCommunityWords = {
    "снт", "днп", "тсн", "сдт", "ст", "садовое", "дачное", "некоммерческое", "товарищество",
    "массив", "микрорайон", "мкр", "квартал", "город", "обл", "область", "край", "район",
};
const Words kArrondissementCities = {"paris", "lyon", "marseille"};
const Words kQuarterWords = {
    "квартал", "kvartal", "mavze", "mavzesi", "даха", "daha",
    "dahasi", "массив", "massiv", "мкр", "микрорайон",
};
// The Hague stands here as ‹s gravenhage›, the form that kLocalityAliases gives for ‹den haag›.
const Words kAnchorCities = {
    "москва", "paris", "roma", "amsterdam", "beograd", "toshkent", "ташкент", "s gravenhage", "санкт петербург",
};

// Unlike add_words, this copies the text as written, without normalize. A new pair must therefore
// already be in comparison form, with ‹и› in place of ‹й›.
template <std::size_t N>
void add_pairs(TextPairList& list, const std::pair<const char*, const char*> (&pairs)[N]) {
    for (const auto& [a, b] : pairs) list.emplace_back(a, b);
}

// Built-in words are compared with normalized query text, so they are kept in
// that form: normalization turns ‹й› into ‹и›, and ‹район› written as such
// would never match.
void add_words(TextList& list, Words words) {
    for (const char* w : words) list.push_back(normalize(w));
}

// The set keeps one copy of words that normalize to the same text; the list overload keeps both,
// in table order.
void add_words(TextSet& set, Words words) {
    for (const char* w : words) set.insert(normalize(w));
}

// The de_ fields, settings, street_type_synonyms, label_words and region_mention_table are not
// filled here; a sheet's own entries can add them through apply.
CountryProfile make_builtin_profile() {
    CountryProfile p;
    for (const auto& [key, value] : kLocalityAliases) p.locality_aliases.insert_or_assign(key, value);
    add_pairs(p.locality_abbreviations, kLocalityAbbreviations);
    add_pairs(p.street_abbreviations, kStreetAbbreviations);
    add_words(p.cyrillic_street_types, kCyrillicStreetTypes);
    add_words(p.prefix_street_types, kPrefixStreetTypes);
    add_words(p.street_type_words, kStreetTypeWords);
    add_words(p.complex_words, kComplexWords);
    add_words(p.locality_prefix_words, kLocalityPrefixWords);
    add_words(p.locality_type_words, kLocalityTypeWords);
    add_words(p.region_words, kRegionWords);
    add_words(p.country_names, kCountryNames);
    add_words(p.trailing_noise_words, kTrailingNoiseWords);
    add_words(p.settlement_type_words, kSettlementTypeWords);
    add_words(p.garden_community_words, kGardenCommunityWords);
    add_words(p.arrondissement_cities, kArrondissementCities);
    add_words(p.quarter_words, kQuarterWords);
    add_words(p.anchor_cities, kAnchorCities);
    return p;
}


// Key and value are views into the section, so they hold only as long as its bytes do.
struct RawEntry {
    std::uint8_t kind;
    std::string_view key;
    std::string_view value;
};

// Owns its texts, so that apply can move them into the profile and the result does not depend on
// the section's memory.
struct Entry {
    std::uint8_t kind;
    std::string key;
    std::string value;
};

// Reads up to `count` entries; stops at the first entry that does not fit
// inside the section.
std::vector<RawEntry> read_entries(std::string_view section, std::uint32_t count) {
    // The section must hold at least the 4-byte count, which build_profile checks first; with
    // fewer bytes the unsigned subtraction in the reservation would wrap to a huge number.
    std::vector<RawEntry> out;
    // Every entry takes at least 5 bytes, so the count cannot force a larger
    // reservation than the section can back.
    out.reserve(std::min<std::size_t>(count, (section.size() - 4) / 5));
    const char* p = section.data();
    std::size_t pos = 4;
    while (out.size() < count) {
        // An entry is a kind byte, a u16 key length, the key, a u16 value length and the value.
        // Key ‹ab› with value ‹c› takes 5 + 2 + 1 = 8 bytes. With 8 left, the key check compares 5
        // with 4 and the value check 1 with 1, so it just fits. Each check subtracts only what
        // earlier ones have proved present, so nothing wraps, and each length is read after its
        // bytes are known to exist.
        const std::size_t left = section.size() - pos;
        if (left < 3) break;
        const std::uint8_t kind = static_cast<std::uint8_t>(p[pos]);
        const std::size_t key_len = load_u16(p + pos + 1);
        if (left - 3 < key_len + 2) break;
        const std::size_t value_len = load_u16(p + pos + 3 + key_len);
        if (left - 5 - key_len < value_len) break;
        out.push_back({kind, section.substr(pos + 3, key_len), section.substr(pos + 5 + key_len, value_len)});
        pos += 5 + key_len + value_len;
    }
    return out;
}

// Maps replace an existing key, so a sheet entry overrides a built-in one. Lists append after the
// built-in words and keep duplicates, and sets ignore a word they already hold. For kinds that
// store words alone, the entry's value is dropped.
void apply(CountryProfile& p, Entry&& e) {
    switch (static_cast<ProfileKind>(e.kind)) {
    case ProfileKind::locality_aliases: p.locality_aliases.insert_or_assign(std::move(e.key), std::move(e.value)); break;
    case ProfileKind::locality_abbreviations: p.locality_abbreviations.emplace_back(std::move(e.key), std::move(e.value)); break;
    case ProfileKind::street_abbreviations: p.street_abbreviations.emplace_back(std::move(e.key), std::move(e.value)); break;
    case ProfileKind::anchor_cities: p.anchor_cities.push_back(std::move(e.key)); break;
    case ProfileKind::cyrillic_street_types: p.cyrillic_street_types.push_back(std::move(e.key)); break;
    case ProfileKind::complex_words: p.complex_words.insert(std::move(e.key)); break;
    case ProfileKind::locality_prefix_words: p.locality_prefix_words.insert(std::move(e.key)); break;
    case ProfileKind::locality_type_words: p.locality_type_words.insert(std::move(e.key)); break;
    case ProfileKind::region_words: p.region_words.insert(std::move(e.key)); break;
    case ProfileKind::country_names: p.country_names.insert(std::move(e.key)); break;
    case ProfileKind::trailing_noise_words: p.trailing_noise_words.insert(std::move(e.key)); break;
    case ProfileKind::settlement_type_words: p.settlement_type_words.insert(std::move(e.key)); break;
    case ProfileKind::garden_community_words: p.garden_community_words.insert(std::move(e.key)); break;
    case ProfileKind::arrondissement_cities: p.arrondissement_cities.insert(std::move(e.key)); break;
    case ProfileKind::quarter_words: p.quarter_words.insert(std::move(e.key)); break;
    case ProfileKind::prefix_street_types: p.prefix_street_types.push_back(std::move(e.key)); break;
    case ProfileKind::street_type_words: p.street_type_words.insert(std::move(e.key)); break;
    case ProfileKind::de_city_aliases: p.de_city_aliases.emplace_back(std::move(e.key), std::move(e.value)); break;
    case ProfileKind::de_abbreviations: p.de_abbreviations.emplace_back(std::move(e.key), std::move(e.value)); break;
    case ProfileKind::de_street_types: p.de_street_types.push_back(std::move(e.key)); break;
    case ProfileKind::de_country_words: p.de_country_words.insert(std::move(e.key)); break;
    case ProfileKind::de_admin_tail_words: p.de_admin_tail_words.insert(std::move(e.key)); break;
    case ProfileKind::settings: p.settings.insert_or_assign(std::move(e.key), std::move(e.value)); break;
    case ProfileKind::street_type_synonyms: p.street_type_synonyms.emplace_back(std::move(e.key), std::move(e.value)); break;
    case ProfileKind::label_words: p.label_words.insert(std::move(e.key)); break;
    case ProfileKind::region_mention_table: p.region_mention_table.insert_or_assign(std::move(e.key), std::move(e.value)); break;
    default: break;  // kind 0 or above 26: not ours, skipped
    }
}

}  // namespace

// The language makes the first call build the object exactly once even when threads race. The
// reference stays good until static objects are destroyed at exit.
const CountryProfile& default_profile() {
    static const CountryProfile profile = make_builtin_profile();
    return profile;
}

CountryProfile build_profile(std::string_view section) {
    if (section.size() <= 3) return default_profile();
    const std::uint32_t count = load_u32(section.data());
    if (count == 0) return default_profile();
    const std::vector<RawEntry> raw = read_entries(section, count);
    // All or nothing: if the section announces 3 entries and 2 fit, those 2 are dropped as well.
    // Bytes after the last announced entry are ignored.
    if (raw.size() < count) return default_profile();

    std::vector<Entry> entries;
    entries.reserve(raw.size());
    // Repairing the text before the sort means that order and equal keys are judged on the text
    // the profile will hold. Sheet words are not normalized here, unlike the built-in ones.
    for (const RawEntry& r : raw) entries.push_back({r.kind, to_valid_utf8(r.key), to_valid_utf8(r.value)});
    // std::string compares bytes as unsigned char, and a text sorts before
    // any longer text it begins.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.kind, a.key, a.value) < std::tie(b.kind, b.key, b.value);
    });

    // Starting from a copy keeps the shared default unchanged. Because entries are applied in
    // sorted order, a map key given twice within one kind ends with the greater value: of ‹a› and
    // ‹b›, ‹b› stays.
    CountryProfile profile = default_profile();
    for (Entry& e : entries) apply(profile, std::move(e));
    return profile;
}

// Lets a caller that already holds the scopes pass them in. Without an active scope the pointer is
// null and the built-in profile applies.
const CountryProfile& current_profile(const ThreadScopes& scopes) {
    return scopes.profile != nullptr ? *scopes.profile : default_profile();
}

const CountryProfile& current_profile() { return current_profile(thread_scopes); }

// Stores the address, not a copy, so the profile must outlive the scope. The previous pointer is
// saved in the initializer, before the body overwrites it.
ProfileScope::ProfileScope(const CountryProfile& profile) noexcept : previous_(thread_scopes.profile) {
    thread_scopes.profile = &profile;
    ++thread_scopes.profile_generation;
}

// Nested scopes must end in reverse order, or an outer profile would be restored too early. The
// generation rises here too: after going from 7 to 8 and back out it reads 9, so the return to the
// old profile is still seen as a change.
ProfileScope::~ProfileScope() {
    thread_scopes.profile = previous_;
    ++thread_scopes.profile_generation;
}

// Scans the list from the front and matches whole entries byte for byte. The empty check comes
// before text[0] is read, because an empty view has no first byte; empty text matches just an
// empty entry.
bool list_contains(const TextList& list, std::string_view text) {
    // Lists hold many words of one length: the first byte rules out most of
    // them before a comparison of the whole word.
    for (const std::string& entry : list)
        if (entry.size() == text.size() && (text.empty() || entry[0] == text[0]) && entry == text) return true;
    return false;
}

std::optional<std::string_view> map_value(const TextMap& map, std::string_view key) {
    return map_value(map, hashed(key));
}

// The view points into the map's own string, so it must not be used after that entry is changed or
// the map is gone. A key stored with an empty value gives an empty view, which differs from
// nullopt for a missing key.
std::optional<std::string_view> map_value(const TextMap& map, const HashedText& key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return std::string_view(it->second);
}

// The set is asked first, so the two list scans run only for words it does not hold.
bool is_street_type_word(const CountryProfile& profile, std::string_view word) {
    return profile.street_type_words.contains(word) || list_contains(profile.cyrillic_street_types, word) ||
           list_contains(profile.prefix_street_types, word);
}

bool is_street_type_word(std::string_view word) { return is_street_type_word(current_profile(), word); }

// Wider than is_street_type_word: in the built-in profile ‹жк› counts here through complex_words
// but is no street type, while ‹квартал› is both.
bool is_street_designator(const CountryProfile& profile, std::string_view word) {
    return is_street_type_word(profile, word) || profile.complex_words.contains(word);
}

bool is_street_designator(std::string_view word) { return is_street_designator(current_profile(), word); }

// Looks up the whole text, so ‹den haag› gives ‹s gravenhage› but a longer text that merely
// contains it gives nothing.
std::optional<std::string_view> locality_alias(const CountryProfile& profile, std::string_view text) {
    return map_value(profile.locality_aliases, text);
}

std::optional<std::string_view> locality_alias(std::string_view text) {
    return locality_alias(current_profile(), text);
}

// The built-in profile sets no values here, so callers must be ready for nullopt when the sheet
// brings no such entry.
std::optional<std::string_view> profile_setting(const CountryProfile& profile, std::string_view key) {
    return map_value(profile.settings, key);
}

std::optional<std::string_view> profile_setting(std::string_view key) {
    return profile_setting(current_profile(), key);
}

// For callers that keep a key in hashed form, so that repeated lookups need not go through
// hashed() again.
std::optional<std::string_view> profile_setting(const CountryProfile& profile, const HashedText& key) {
    return map_value(profile.settings, key);
}

}  // namespace orbisto
