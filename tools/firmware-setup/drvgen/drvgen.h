// Generating, building, packaging, loading and unloading the access driver.
#pragma once

#include <optional>
#include <string>

#include "session.h"
#include "templates.h"

namespace fw {

// kernelArg: nullopt, or "KERNEL=<dir> " (with the trailing blank).
int CreateDriverSoueceFile(FwSession& s, const std::optional<std::string>& kernelArg);
void GenerateDriverSoueceFile(FwSession& s, const std::optional<std::string>& kernelArg);
int BuildVedurIru(FwSession& s, int argc, const char* const* argv);
int CheckKernelSource(FwSession& s, const std::string& dir);

int FLASH_LoadDriver(FwSession& s);
int FLASH_UnloadDriver(FwSession& s);
int CheckDriverVersion(FwSession& s);

// Pieces of the generation, exposed for their own tests.
std::string KernelRelease(FwSession& s);
KernelForm FormOf(const std::string& release);
std::optional<std::string> ChooseKernelDir(FwSession& s, KernelForm form, const std::string& release,
                                           const std::optional<std::string>& kernelArg);
std::optional<std::string> FindMmH(FwSession& s, const std::string& kdir);
std::optional<RemapChoice> ChooseRemap(FwSession& s, const std::string& kdir);
bool SafeShellWord(const std::string& v);

}  // namespace fw
