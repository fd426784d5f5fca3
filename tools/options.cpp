#include "options.h"

#include <cstddef>

namespace OvraCli {
namespace {

struct CommandInfo {
    Command command;
    const char *name;
    const char *synopsis;
    std::size_t minOperands;
    std::size_t maxOperands;
    const char *details;
};

const CommandInfo kCommands[] = {
    {Command::kWrite, "write", "write KEYWORD (KNOWLEDGE | - | --file FILE) [options]", 1, 2,
     "Stores KNOWLEDGE under KEYWORD for the op type (--op-type), replacing any record with that keyword.\n"
     "The record is durable when the command returns. KNOWLEDGE - reads it from standard input, and\n"
     "--file FILE from a file (a command line holds at most 128 KiB per word).\n"},
    {Command::kSearch, "search", "search KEYWORD [--type exact|prefix|all] [--json] [options]", 0, 1,
     "Prints the records of the op type (--op-type) that match KEYWORD:\n"
     "  --type exact   the record whose keyword is KEYWORD (default)\n"
     "  --type prefix  the records whose keyword starts with KEYWORD\n"
     "  --type all     every record of the op type; KEYWORD may be left out.\n"
     "                 With --op-type '*' every record of every op type.\n"
     "Searches cover the chip of --soc and --cores; ovra-kb stats lists the chips of a bank.\n"
     "  --json         a JSON array of objects (every field of each row) instead of a table\n"
     "The table has the columns keyword, op_type and knowledge; on a terminal (or with COLUMNS set)\n"
     "knowledge is cut with an ellipsis at the terminal width.\n"},
    {Command::kDelete, "delete", "delete KEYWORD [options]", 1, 1,
     "Deletes the record under KEYWORD for the op type (--op-type). Deleting a missing record succeeds.\n"},
    {Command::kImport, "import", "import FILE [options]", 1, 1,
     "Writes the records of FILE (- for standard input), JSON lines of the form\n"
     "  {\"keyword\": \"...\", \"knowledge\": \"...\", \"op_type\": \"...\", \"soc_version\": \"...\", "
     "\"core_num\": \"...\"}\n"
     "(a line without op_type takes --op-type, one without soc_version and core_num the chip of --soc and\n"
     "--cores; other fields are ignored; blank lines are skipped). Each record goes to its own chip.\n"
     "Every line is checked first as the knowledge base would (UTF-8, no NUL character, a keyword, an op\n"
     "type other than '*', a chip name and a positive core count), so a file it would refuse in part writes\n"
     "nothing and the error names FILE:LINE. The records are then written in the order of the file,\n"
     "without waiting for the disk except the last one, which is made durable; the knowledge base's\n"
     "durable commit also makes the earlier ones durable.\n"
     "Long files show their progress on standard error. A record that the knowledge base still refuses\n"
     "stops the import there; the records before it stay written. Ctrl-C stops it (exit 130) and says how\n"
     "many records were written, each whole and durable.\n"},
    {Command::kExport, "export", "export [FILE] [--one-chip] [options]", 0, 1,
     "Writes every record of the bank, of every chip and every op type (or only of --op-type when it is\n"
     "given), as JSON lines with their chip to FILE, or to standard output without FILE (or with -). FILE\n"
     "changes only once the export is complete and on disk: Ctrl-C (exit 130), a failure or a crash leaves\n"
     "it as it was. A new FILE gets the mode that the umask gives, an existing one keeps its mode, and a\n"
     "symbolic link stays a link to the file written. The output of export is the input of import, which\n"
     "puts each record back to its chip.\n"
     "  --one-chip     only the records of the chip of --soc and --cores, in lines without a chip: import\n"
     "                 writes such lines to the chip of its own --soc and --cores\n"},
    {Command::kStats, "stats", "stats [--json] [options]", 0, 0,
     "Lists the chips of the bank (soc_version and core_num) with the number of records of each.\n"},
    {Command::kBackup, "backup", "backup DIR [options]", 1, 1,
     "Copies the whole bank into DIR, a new or empty directory, as it is at one moment, while other\n"
     "processes go on writing to it (SQLite's online backup; copying the files of a bank in use with cp\n"
     "can give a damaged copy). The copy is checked and appears in DIR only once complete. It is a bank\n"
     "of its own: use it with --bank DIR, or to restore, put it in the place of the bank while no process\n"
     "uses the bank. A bank on a PostgreSQL server is backed up with the server's own tools (pg_dump):\n"
     "the command names the pg_dump command for it instead.\n"},
    {Command::kDemo, "demo", "demo [options]", 0, 0,
     "Shows the knowledge base at work: writes a few records under two op types into a fresh bank,\n"
     "searches them exactly, by prefix and all at once, deletes one, and tells each step.\n"
     "The bank is a temporary directory, removed at the end, unless --bank names an empty or new one.\n"},
    {Command::kDoctor, "doctor", "doctor [--json] [options]", 0, 0,
     "Checks what the knowledge base needs, one line per check, each \"ok\", \"warn\" (it works, but mind\n"
     "what follows) or the fix to apply:\n"
     "  python3    which python3 the search path finds (and what a version-manager shim costs)\n"
     "  LDLIBRARY  and LIBDIR: the answers the library asks python3 for\n"
     "  runtime    that file exists and is a shared library exporting the 47 entry points bound\n"
     "  modules    the folder that the knowledge-base module and its log module import from, and why\n"
     "  bank       the bank directory (--bank) is writable, or its PostgreSQL server answers\n"
     "  database   the bank's database passes SQLite's quick integrity check\n"
     "  release mode  whether OVRA_KB_RELEASE_KEPT=1 has the library release what it keeps on purpose\n"
     "  --json     a JSON array of {\"check\", \"detail\", \"ok\", \"warning\"} objects instead of lines\n"
     "Exits with 0 when no check needs a fix, 1 otherwise.\n"},
};

const char kCommonOptions[] =
    "Common options:\n"
    "  --bank DIR       the bank directory (default: $OVRA_KB_BANK, else $XDG_DATA_HOME/ovra-kb/bank,\n"
    "                   else ~/.local/share/ovra-kb/bank), or a PostgreSQL server as\n"
    "                   postgresql://user[:password]@host[:port]/database\n"
    "  --soc NAME       the chip (soc_version; default soc-a1)\n"
    "  --cores N        its number of cores (core_num; default 8)\n"
    "  --op-type NAME   the operator type of the records (default generic); an empty NAME\n"
    "                   is passed on as missing, which the library refuses with status 2\n"
    "  --verbose        show the library's log lines (OVRA_LOG_LEVEL=info with event lines);\n"
    "                   otherwise they are off unless OVRA_LOG_LEVEL is set\n"
    "  -h, --help       this help; -V, --version prints the version and the CPython versions proven\n";

const char kPackageLookup[] =
    "The knowledge-base package (oxe.common.repository_manager) is imported by the python3 on the\n"
    "search path, or the one that $OVRA_KB_PYTHON names, with $OVRA_KB_PYTHONPATH in front of the\n"
    "PYTHONPATH. When that cannot import it, ovra-kb puts in front of PYTHONPATH, in this order:\n"
    "$OVRA_KB_PYTHON_DIR, <dir of ovra-kb>/../share/ovra_kb/python and, when ovra-kb runs from its\n"
    "build tree, the source tree's python/; the library itself looks last beside its own folder.\n";

const char kExitStatuses[] =
    "Exit status: 0 success; 2 a required setting is missing; 3 Python could not be started;\n"
    "4 a value is not valid UTF-8; 5 Python could not make a dictionary; 6 the knowledge base\n"
    "refused the call; 1 doctor found a problem; 64 usage error; 65 malformed import file;\n"
    "66 import file unreadable, or no bank for a command that does not create one;\n"
    "73 export file not writable; 130 interrupted (Ctrl-C).\n";

const CommandInfo *FindCommand(const std::string &name)
{
    for (const CommandInfo &info : kCommands) {
        if (name == info.name) {
            return &info;
        }
    }
    return nullptr;
}

const CommandInfo *InfoOf(Command command)
{
    for (const CommandInfo &info : kCommands) {
        if (info.command == command) {
            return &info;
        }
    }
    return nullptr;
}

std::string *ValueField(const std::string &name, Options &options)
{
    if (name == "--bank") {
        return &options.bank;
    }
    if (name == "--soc") {
        return &options.soc;
    }
    if (name == "--cores") {
        return &options.cores;
    }
    if (name == "--op-type") {
        options.opTypeGiven = true;
        return &options.opType;
    }
    if (name == "--type") {
        return &options.searchType;
    }
    if (name == "--file") {
        return &options.knowledgeFile;
    }
    return nullptr;
}

bool *FlagField(const std::string &name, Options &options)
{
    if (name == "--help" || name == "-h") {
        return &options.help;
    }
    if (name == "--version" || name == "-V") {
        return &options.version;
    }
    if (name == "--verbose") {
        return &options.verbose;
    }
    if (name == "--json") {
        return &options.json;
    }
    if (name == "--one-chip") {
        return &options.oneChip;
    }
    return nullptr;
}

// A word that names an option (so that "--type --bank DIR" lacks the type instead of taking "--bank" for one).
bool LooksLikeOption(const std::string &word)
{
    return word.size() > 2 && word.compare(0, 2, "--") == 0;
}

// The options that only some commands take.
bool AcceptsOption(Command command, const std::string &option)
{
    if (option == "--one-chip") {
        return command == Command::kExport;
    }
    if (option == "--file") {
        return command == Command::kWrite;
    }
    if (option == "--json") {
        return command == Command::kSearch || command == Command::kStats || command == Command::kDoctor;
    }
    return command == Command::kSearch;
}

class Parser {
  public:
    explicit Parser(const std::vector<std::string> &args) : args_(args) {}

    ParsedCommandLine Parse()
    {
        for (next_ = 0; next_ < args_.size() && result_.usageError.empty();) {
            const std::string &arg = args_[next_++];
            if (operandsOnly_ || arg.size() < 2 || arg[0] != '-') {
                TakeOperand(arg);
            } else if (arg == "--") {
                operandsOnly_ = true;
            } else {
                TakeOption(arg);
            }
        }
        if (result_.usageError.empty()) {
            CheckAgainstCommand();
        }
        return result_;
    }

  private:
    void TakeOperand(const std::string &arg)
    {
        Options &options = result_.options;
        if (options.command != Command::kNone) {
            options.operands.push_back(arg);
            return;
        }
        if (arg == "help" && !options.help) {
            options.help = true;
            return;
        }
        const CommandInfo *info = FindCommand(arg);
        if (info == nullptr) {
            result_.usageError = "unknown command '" + arg + "'";
            return;
        }
        options.command = info->command;
    }

    void TakeOption(const std::string &arg)
    {
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        Options &options = result_.options;
        if (name == "--type" || name == "--json" || name == "--one-chip" || name == "--file") {
            commandOnlyOption_ = name;
        }
        if (bool *flag = FlagField(name, options)) {
            if (equals != std::string::npos) {
                result_.usageError = "option " + name + " takes no value";
            }
            *flag = true;
            return;
        }
        std::string *field = ValueField(name, options);
        if (field == nullptr) {
            result_.usageError = "unknown option " + name;
        } else if (equals != std::string::npos) {
            *field = arg.substr(equals + 1);
        } else if (next_ < args_.size() && !LooksLikeOption(args_[next_])) {
            *field = args_[next_++];
        } else {
            result_.usageError = "option " + name + " needs a value";
        }
        if (name == "--bank" && field != nullptr && field->empty() && result_.usageError.empty()) {
            result_.usageError = "option --bank needs a directory or a postgresql:// URL, not an empty value";
        }
    }

    void CheckAgainstCommand()
    {
        const Options &options = result_.options;
        if (options.help || options.version) {
            return;
        }
        const CommandInfo *info = InfoOf(options.command);
        if (info == nullptr) {
            result_.usageError = "no command given";
        } else if (!commandOnlyOption_.empty() && !AcceptsOption(options.command, commandOnlyOption_)) {
            result_.usageError = "option " + commandOnlyOption_ + " applies only to " +
                                 (commandOnlyOption_ == "--one-chip" ? "export"
                                  : commandOnlyOption_ == "--file"   ? "write"
                                  : commandOnlyOption_ == "--json"   ? "search, stats and doctor"
                                                                     : "search");
        } else if (options.operands.size() < info->minOperands) {
            result_.usageError = "missing operand";
        } else if (options.operands.size() > info->maxOperands) {
            result_.usageError = "unexpected operand '" + options.operands[info->maxOperands] + "'";
        } else if (options.command == Command::kWrite &&
                   (options.operands.size() == 2) == !options.knowledgeFile.empty()) {
            result_.usageError = options.knowledgeFile.empty() ? "missing KNOWLEDGE (or - or --file FILE)"
                                                               : "give KNOWLEDGE or --file FILE, not both";
        } else if (options.command == Command::kSearch && options.operands.empty() && options.searchType != "all") {
            result_.usageError = "missing KEYWORD (only --type all may leave it out)";
        }
    }

    const std::vector<std::string> &args_;
    std::size_t next_ = 0;
    bool operandsOnly_ = false;
    std::string commandOnlyOption_;  // the last option seen that only some commands take
    ParsedCommandLine result_;
};

std::string CommandList()
{
    std::string text = "Commands:\n";
    for (const CommandInfo &info : kCommands) {
        text += "  ovra-kb " + std::string(info.synopsis) + "\n";
    }
    text += "  ovra-kb help COMMAND\n";
    return text;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string> &args)
{
    return Parser(args).Parse();
}

std::string UsageLine(Command command)
{
    const CommandInfo *info = InfoOf(command);
    if (info == nullptr) {
        std::string names;
        for (const CommandInfo &each : kCommands) {
            names += (names.empty() ? "" : ", ") + std::string(each.name);
        }
        return "usage: ovra-kb COMMAND [ARGS] [options] (commands: " + names + "; see ovra-kb --help)";
    }
    return "usage: ovra-kb " + std::string(info->synopsis);
}

std::string HelpText(Command command)
{
    const CommandInfo *info = InfoOf(command);
    if (info == nullptr) {
        return "ovra-kb: write, search and manage the records of an operator knowledge bank.\n\n" + CommandList() +
               "\n" + kCommonOptions + "\n" + kPackageLookup + "\n" + kExitStatuses;
    }
    return UsageLine(command) + "\n\n" + info->details + "\n" + kCommonOptions;
}

}  // namespace OvraCli
