// The qrmcmd command line: command table, argument accessors, handlers, help.
#pragma once

#include "core/containers.h"
#include "core/enums.h"
#include "core/records.h"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr int QRM_MAX_WORDS = 99; // words from the subcommand on
inline constexpr int QRM_MAX_COMMANDS = 100;

struct CommandDescriptor;

struct CommandContext {
    int argc;
    char** argv;
    int subcommandIndex;                                     // the first word that is not an option
    int verbosity;                                           // number of -v options
    const CommandDescriptor* commandTable[QRM_MAX_COMMANDS]; // ended by nullptr
};

using CommandHandler = int (*)(int count, char** words, CommandContext* ctx);
using CapabilityHandler = Capability (*)(CommandContext* ctx);

struct CommandDescriptor {
    const char* name;
    CommandHandler handler;
    CapabilityHandler capability;
    const char* description;
    const char* (*helpText)(); // built once from the records' field tables
};

struct EnumTopic {
    const char* name;
    const char* description;
    const EnumStr* table;
};

struct CmdEnumMap {
    const char* subcommand;
    const char* topic;
};

extern const CommandDescriptor cmdDescHelp;
extern const CommandDescriptor* const baseCommandsTable[]; // ended by nullptr
extern const CommandDescriptor* const apiCommandsTable[];  // ended by nullptr
extern const EnumTopic enumTopicTable[];                   // ended by a nameless entry
extern const CmdEnumMap cmdEnumMapTable[];                 // ended by a nameless entry

int qrmcmdMain(int argc, char** argv);
int processCommandLineOptions(CommandContext* ctx);
void usage(const CommandContext* ctx);
void prepCommandTable(CommandContext* ctx);
int compar_cmddescname(const void* a, const void* b);
Capability thisCommandCapability(const CommandDescriptor* desc, CommandContext* ctx);
int dispatchSubcommand(CommandContext* ctx);
const CommandDescriptor* cmdLookup(const CommandContext* ctx, const char* name);

// Argument accessors: 0 on success, 1 on failure (after printing why).
int getArgPtr(const CommandContext* ctx, const char* name, const char** value);
int isThereArgPtr(const CommandContext* ctx, const char* name, const char** value);
int mustGetArgPtr(const CommandContext* ctx, const char* name, const char** value);
int getArgString(const CommandContext* ctx, const char* name, char* field, size_t size);
int isThereArgString(const CommandContext* ctx, const char* name, char* field, size_t size);
int getArgDeviceReference(const CommandContext* ctx, const char* name, char* field);
int isThereArgDeviceReference(const CommandContext* ctx, const char* name, char* field);
int getArgU32(const CommandContext* ctx, const char* name, uint32_t* value);
int getArgByteArray(const CommandContext* ctx, const char* name, uint8_t* buffer, size_t size, uint32_t* count);
int getArgBytePtr(const CommandContext* ctx, const char* name, uint8_t* buffer, size_t size);
int getArgDifLevel(const CommandContext* ctx, const char* name, DifLevel* value);
int getArgDiagnosticType(const CommandContext* ctx, const char* name, DiagnosticType* value);
int getArgSanitizeType(const CommandContext* ctx, const char* name, SanitizeType* value);
int getArgStatisticsLevel(const CommandContext* ctx, const char* name, StatisticsLevel* value);

// Output.
void tattleArgs(const CommandContext* ctx, const char* name, NameValVec* pairs);
void tattleResult(const char* name, NameValVec* pairs);
void showOperationResult(const char* name, OperationResult result);
NameValVec* qrmFmtSasGetStateResult(const qrmGetStateResult* result);
NameValVec* qrmFmtSataGetStateResult(const qrmGetStateResult* result);

// Help.
int cmdHelp(int count, char** words, CommandContext* ctx);
void show_toc(const CommandContext* ctx);
const EnumTopic* findTopic(const char* name);

// Help text of an API subcommand, from its field tables and parameter list.
std::string buildApiHelpText(const char* op, const char* description);
