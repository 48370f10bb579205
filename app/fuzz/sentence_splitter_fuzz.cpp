// Cutting a streamed rewrite into sentences loses no bytes but the white
// space it may drop between sentences, always gives valid UTF-8 for valid
// UTF-8, and gives what a plain reading of the splitting rule gives.
//
// The input is the streamed text; NUL bytes mark where one text piece ends
// and the next begins (the driver splits after every piece).

#include <optional>
#include <vector>

#include "fuzz_support.h"
#include "llm_rewriter.h"

namespace {

bool is_gap(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::optional<std::string> reference_split(std::string& buffer)
{
    for (std::size_t i = 11; i < buffer.size(); ++i) {
        char c = buffer[i];
        if (c != '.' && c != '!' && c != '?')
            continue;
        if (i + 1 == buffer.size())
            break;
        if (!is_gap(buffer[i + 1]))
            continue;
        std::string sentence = buffer.substr(0, i + 1);
        std::size_t rest = i + 1;
        while (rest < buffer.size() && is_gap(buffer[rest]))
            ++rest;
        buffer.erase(0, rest);
        return sentence;
    }
    std::size_t chars = 0;
    for (char c : buffer)
        chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (chars <= 400)
        return std::nullopt;
    for (std::size_t k = buffer.size(); k-- > 0;) {
        if (buffer[k] == ' ' || buffer[k] == '\t' || buffer[k] == '\n') {
            std::string sentence = buffer.substr(0, k);
            buffer.erase(0, k + 1);
            return sentence;
        }
    }
    return std::nullopt;
}

struct Split {
    std::vector<std::string> sentences;
    std::string rest;
};

template<typename Splitter>
Split split_pieces(std::string_view input, Splitter split)
{
    Split out;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos)
            end = input.size();
        out.rest.append(input.substr(start, end - start));
        while (auto sentence = split(out.rest))
            out.sentences.push_back(std::move(*sentence));
        start = end + 1;
    }
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view input = fuzz::bytes(data, size);
    std::string before_empty;
    fuzz::check(!split_next_sentence(before_empty) && before_empty.empty(), "an empty buffer gave a sentence");

    Split got = split_pieces(input, [](std::string& buffer) { return split_next_sentence(buffer); });

    // Every sentence and the rest are the text in order; only white space
    // between them is missing.
    std::string text;
    for (char c : input) {
        if (c != '\0')
            text += c;
    }
    std::size_t at = 0;
    for (auto const& sentence : got.sentences) {
        std::size_t skipped = at;
        while (text.compare(skipped, sentence.size(), sentence) != 0) {
            fuzz::check(skipped < text.size() && is_gap(text[skipped]), "the splitter lost a byte that is not white space");
            ++skipped;
        }
        at = skipped + sentence.size();
    }
    // The rest is the end of the text, after white space that was dropped.
    fuzz::check(at + got.rest.size() <= text.size() && text.ends_with(got.rest), "the splitter lost the end of the text");
    for (; at < text.size() - got.rest.size(); ++at)
        fuzz::check(is_gap(text[at]), "the splitter lost a byte that is not white space");

    if (fuzz::is_valid_utf8(text)) {
        for (auto const& sentence : got.sentences)
            fuzz::check(fuzz::is_valid_utf8(sentence), "a sentence of valid UTF-8 is not valid UTF-8");
        fuzz::check(fuzz::is_valid_utf8(got.rest), "the rest of valid UTF-8 is not valid UTF-8");
    }

    Split expected = split_pieces(input, reference_split);
    fuzz::check(got.sentences == expected.sentences && got.rest == expected.rest,
        "the splitter differs from the plain reading of its rule");
    return 0;
}
