// MD5 against OpenSSL's, and the KMP search against std::string::find, on 1 MiB inputs.
#include "Md5.h"
#include "StringUtil.h"

#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

// Times two pairs of rivals on inputs of about 1 MiB: the project's MD5 in hex against OpenSSL's,
// and its substring search against the standard library's. Inputs come from function-local statics
// with fixed seeds, so they are built once, before the timed loop, and both sides of a pair read
// the same bytes. Each benchmark reports the bytes it covered, so results also appear as
// throughput.
constexpr size_t kMiB = 1 << 20;

const std::string& randomData()
{
    static const std::string data = [] {
        std::string s(kMiB, '\0');
        std::mt19937 rng(1);
        for (auto& c : s) {
            // Only the low 8 bits of each 32-bit draw are kept, so zero bytes occur too; the
            // length must come from size().
            c = static_cast<char>(rng());
        }
        return s;
    }();
    return data;
}

void BM_Md5Hex(benchmark::State& state)
{
    const std::string& data = randomData();
    for (auto _ : state) {
        benchmark::DoNotOptimize(md5Hex(data, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}
BENCHMARK(BM_Md5Hex);

void BM_OpenSslMd5(benchmark::State& state)
{
    const std::string& data = randomData();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
        // Same output form as md5Hex, so both sides do the same work.
        benchmark::DoNotOptimize(toHex(std::string(reinterpret_cast<char*>(digest), len), 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMiB);
}
BENCHMARK(BM_OpenSslMd5);

// A text of words with the pattern only at the very end; the pattern's first letter is common.
struct SearchCase
{
    std::string text;
    std::string pattern;
};

const SearchCase& searchCase(int kind)
{
    static const SearchCase words = [] {
        SearchCase c;
        std::mt19937 rng(2);
        static const char* vocabulary[] = {"live",   "stream", "host",   "room",    "scene",
                                           "camera", "source", "volume", "session", "program"};
        // The longest word plus its space is 8 characters, so the loop ends at no more than kMiB -
        // 57; the 17-character pattern still fits below 1 MiB.
        while (c.text.size() < kMiB - 64) {
            c.text += vocabulary[rng() % 10];
            c.text += ' ';
        }
        // "session program " in the text matches 15 characters, then fails on the space against
        // 'm'; only the appended copy matches in full.
        c.pattern = "session programme";
        c.text += c.pattern;
        return c;
    }();
    static const SearchCase periodic = [] {
        // Worst case for naive matching: long runs of a partial match.
        SearchCase c;
        c.pattern = std::string(63, 'a') + "b";
        // The text is exactly 1 MiB and the match starts at kMiB - 64; every earlier start matches
        // 63 characters before failing on the 'b'.
        c.text = std::string(kMiB - c.pattern.size(), 'a') + c.pattern;
        return c;
    }();
    return kind == 0 ? words : periodic;
}

void BM_StringUtilFind(benchmark::State& state)
{
    const SearchCase& c = searchCase(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(StringUtil::find(c.text, c.pattern, 0));
    }
    // The text's real size is used because the word text is slightly shorter than kMiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.text.size());
}
BENCHMARK(BM_StringUtilFind)->Arg(0)->Arg(1)->ArgName("periodic");

void BM_StdStringFind(benchmark::State& state)
{
    const SearchCase& c = searchCase(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.text.find(c.pattern, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.text.size());
}
BENCHMARK(BM_StdStringFind)->Arg(0)->Arg(1)->ArgName("periodic");

} // namespace

BENCHMARK_MAIN();
