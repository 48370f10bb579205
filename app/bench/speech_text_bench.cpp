#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "speech_text.h"

namespace {

// About `size` bytes of the Markdown an assistant answer holds: headings,
// paragraphs with emphasis, inline code and links, lists, a fenced block,
// non-ASCII punctuation and letters.
std::string markdown_text(std::size_t size)
{
    std::string const section = "## Setting up the project\n"
                                "\n"
                                "Before you start, make sure **Node.js** and `npm` are installed \xE2\x80\x94 see "
                                "[the install guide](https://example.com/install) for details. The *default* "
                                "settings work for most caf\xC3\xA9s and teams.\n"
                                "\n"
                                "- Clone the repository with `git clone`\n"
                                "- Run the <kbd>install</kbd> script once\n"
                                "* Open the [docs](docs/index.md) in your browser\n"
                                "\n"
                                "1. Build the app\n"
                                "2. Run the tests\n"
                                "10. Ship it \xE2\x80\x9C" "as is\xE2\x80\x9D\n"
                                "\n"
                                "```bash\n"
                                "npm install\n"
                                "npm run build\n"
                                "```\n"
                                "\n"
                                "That's all. If something fails, check the **logs** first and then open an issue.\n";
    std::string text;
    while (text.size() < size)
        text += section;
    return text;
}

void BM_CleanForSpeech(benchmark::State& state)
{
    std::string const text = markdown_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(clean_for_speech(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CleanForSpeech)->Arg(1 << 20);

}
