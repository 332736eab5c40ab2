// Throughput of the comparison forms on street names and queries.
//
// Texts come from the queries and expected street names of the shared query
// set when it is present, otherwise from a small built-in list; they are split
// into pure-ASCII texts and texts with non-ASCII characters.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "text/normalize.h"
#include "text/script.h"

namespace {

// run() reads the first text of a list without checking for one, so none of these lists may be
// empty.
struct Corpus {
    std::vector<std::string> ascii, mixed;
    // The same texts joined by ", " into one long text each.
    std::vector<std::string> ascii_joined, mixed_joined;
};

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Splits one CSV line into fields ("" quoting, no embedded newlines).
std::vector<std::string> csv_fields(std::string_view line) {
    // Starts with one empty field, so even an empty line gives one field, and "a,,b" gives three
    // with an empty one in the middle.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // The doubled quote has to be tested before the closing one. It adds a single quote
            // and skips the second character, so "a ""b""" in quotes reads as a "b".
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += '"', ++i;
            else if (c == '"') quoted = false;
            else out.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus c;
        // Drops empty fields and files each text by whether it is pure ASCII.
        auto add = [&](std::string s) {
            if (s.empty()) return;
            (is_ascii(s) ? c.ascii : c.mixed).push_back(std::move(s));
        };
        // The path is joined from adjacent literals, so the macro must be a string literal. If the
        // file cannot be opened, the reads below fail at once and both lists stay empty.
        std::ifstream file(ORBISTO_SHARED_DATA "/queries/dev.csv");
        std::string line;
        std::getline(file, line);  // header
        while (std::getline(file, line)) {
            std::vector<std::string> f = csv_fields(line);
            // Field 5 is read below, so at least six fields are needed; shorter lines are passed
            // over.
            if (f.size() < 6) continue;
            add(f[3]);  // query
            add(f[5]);  // expected street
        }
        // One empty list is enough to add the built-in texts to both, after whatever was read from
        // the file.
        if (c.ascii.empty() || c.mixed.empty()) {
            for (const char* s : {"Hauptstrasse 12-14, 10115Berlin", "62 avenue philippe-auguste 75011 paris",
                                  "Via Dazio 7, 15121 Alessandria", "Calle Mayor 3", "St.-Anna-Platz 4",
                                  "33v Quai d'Orsay, 75007 Paris", "Kerkstraat 12 B", "Am Markt 1a"})
                c.ascii.push_back(s);
            for (const char* s : {"Hauptstraße 12-14, 10115Berlin", "Müllerstraße 5", "Café Größe",
                                  "улица Ленина 16/16 с1", "Cité Férou", "Ёлочная улица 3",
                                  "Đakovo, Trg Strossmayera", "Grüner Weg 5"})
                c.mixed.push_back(s);
        }
        // Returns a list with a single element, so run() can treat short and joined texts alike.
        // The separator also follows the last text.
        auto join = [](const std::vector<std::string>& v) {
            std::string all;
            for (const std::string& t : v) all += t + ", ";
            return std::vector<std::string>{all};
        };
        c.ascii_joined = join(c.ascii);
        c.mixed_joined = join(c.mixed);
        return c;
    }();
    return c;
}

// Argument 0: one short text per call; 1: the whole joined corpus per call.
template <std::string (*F)(std::string_view)>
void run(benchmark::State& state, const std::vector<std::string>& short_texts,
         const std::vector<std::string>& joined) {
    const std::vector<std::string>& texts = state.range(0) ? joined : short_texts;
    std::size_t i = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::string& t = texts[i];
        benchmark::DoNotOptimize(F(t));
        // Counts input bytes, so the throughput does not depend on how long the resulting form is.
        bytes += static_cast<std::int64_t>(t.size());
        // A joined list has one element, so the index returns to 0 after each call.
        if (++i == texts.size()) i = 0;
    }
    state.SetBytesProcessed(bytes);
    state.SetItemsProcessed(state.iterations());
}

// The form is a template argument, giving each benchmark its own instance of the loop. corpus() is
// evaluated before run() is entered, so reading the texts is not timed.
void BM_normalize_ascii(benchmark::State& s) { run<orbisto::normalize>(s, corpus().ascii, corpus().ascii_joined); }
void BM_normalize_mixed(benchmark::State& s) { run<orbisto::normalize>(s, corpus().mixed, corpus().mixed_joined); }
void BM_umlaut_fold_ascii(benchmark::State& s) { run<orbisto::umlaut_fold>(s, corpus().ascii, corpus().ascii_joined); }
void BM_umlaut_fold_mixed(benchmark::State& s) { run<orbisto::umlaut_fold>(s, corpus().mixed, corpus().mixed_joined); }
void BM_phonetic_key_mixed(benchmark::State& s) { run<orbisto::phonetic_key>(s, corpus().mixed, corpus().mixed_joined); }

// Each form runs twice, with the short texts and with the joined one.
BENCHMARK(BM_normalize_ascii)->Arg(0)->Arg(1);
BENCHMARK(BM_normalize_mixed)->Arg(0)->Arg(1);
BENCHMARK(BM_umlaut_fold_ascii)->Arg(0)->Arg(1);
BENCHMARK(BM_umlaut_fold_mixed)->Arg(0)->Arg(1);
BENCHMARK(BM_phonetic_key_mixed)->Arg(0)->Arg(1);

}  // namespace
