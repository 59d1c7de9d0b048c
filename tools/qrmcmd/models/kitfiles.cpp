// The files around the model: population and state in, transcript and state
// out. Shared by qrmcmd-model and the LD_PRELOAD stand-in.
#include "models/sgmodel.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

void sgModelLoadFiles(const std::string& population, const std::string& state)
{
    std::string error;
    if (!population.empty() && !sgModel().loadPopulation(slurp(population), &error))
        std::fprintf(stderr, "qrmcmd model: %s\n", error.c_str());
    if (!state.empty())
        sgModel().loadState(slurp(state));
}

void sgModelSaveFiles(const std::string& transcript, const std::string& state)
{
    if (!transcript.empty()) {
        std::ofstream out(transcript, std::ios::app);
        for (const std::string& line : sgModel().transcript)
            out << line << "\n";
    }
    if (!state.empty())
        std::ofstream(state) << sgModel().saveState();
}
