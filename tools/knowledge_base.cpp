#include "knowledge_base.h"

#include <cstdio>
#include <utility>

#include "commands.h"
#include "environment.h"

namespace OvraCli {
namespace {

struct StatusText {
    std::uint32_t status;
    const char *meaning;
    const char *hint;
};

const StatusText kStatusTexts[] = {
    {OvraKb::OVRA_KB_CONFIG_KEY_MISSING, "a required setting is missing", "try --op-type NAME"},
    {OvraKb::OVRA_KB_PYTHON_UNAVAILABLE, "Python could not be started", "try ovra-kb doctor"},
    {OvraKb::OVRA_KB_VALUE_CONVERSION_FAILED, "a value could not be passed to Python",
     "pass --op-type, --soc, --cores and --bank as UTF-8 text"},
    {OvraKb::OVRA_KB_DICT_CREATION_FAILED, "Python could not make a dictionary", "try again with more free memory"},
    {OvraKb::OVRA_KB_PYTHON_CALL_FAILED, "the knowledge base refused the call",
     "try again with --verbose to see the Python traceback"},
};

// The knowledge base's messages end with advice in terms of its own configuration keys; for the codes
// below the command's option that sets that key is the better advice.
struct CodeHint {
    const char *code;
    const char *hint;
};

const CodeHint kCodeHints[] = {
    {"OVRA_KB_E001", "try --soc with the chip's name"},
    {"OVRA_KB_E002", "try --cores with a positive number"},
    {"OVRA_KB_E003", "try --bank with a writable directory"},
    {"OVRA_KB_E004", "try --bank with a local directory"},
    {"OVRA_KB_E005", "try --op-type with an operator type"},
    {"OVRA_KB_E006", "try --type exact, prefix or all"},
    {"OVRA_KB_E010", "check the free space and permissions of --bank, and whether another process holds it locked"},
    {"OVRA_KB_E011", "upgrade the knowledge-base package or try --bank with another directory"},
    {"OVRA_KB_E012", "apt-get install python3-psycopg for the python3 on the search path"},
    {"OVRA_KB_E013", "check that the server named by --bank runs and accepts connections (ovra-kb doctor)"},
    {"OVRA_KB_E014", "check the user and password in the --bank URL"},
    {"OVRA_KB_E015", "check the network and the server, then try again"},
    {"OVRA_KB_E016",
     "move the damaged database aside with its -wal and -shm files, then use the last backup as --bank, or import "
     "the last export into a new bank"},
    {"OVRA_KB_E017", "search and export it, or export it and import it into a writable --bank to change it"},
    {"OVRA_KB_E018", "use the server's own tools as said, or ovra-kb export FILE for a copy of the records"},
};

const StatusText kUnknownStatus = {0, "the library failed", "try again with --verbose"};

const StatusText &TextOf(std::uint32_t status)
{
    for (const StatusText &text : kStatusTexts) {
        if (text.status == status) {
            return text;
        }
    }
    return kUnknownStatus;
}

std::string ReportText(const ErrorManager::Report &report);

// The bank of the session, for advice that depends on its kind.
std::string gAdvisedBank;

// The situations below that the knowledge base's message tells apart, by the words that name them.
struct SituationHint {
    const char *code;
    const char *words;
    const char *hint;
};

const SituationHint kSituationHints[] = {
    {"OVRA_KB_E003", "too long", "try --bank with a shorter path"},
    {"OVRA_KB_E003", "not a regular file",
     "put the database file itself in its place, or try --bank with another directory"},
    {"OVRA_KB_E006", "search_type 'backup' is unknown",
     "this knowledge-base package cannot back up a bank; ovra-kb export FILE copies its records"},
    {"OVRA_KB_E009", "backup", "try backup with a new or empty directory"},
    {"OVRA_KB_E010", "file descriptors", "raise the limit of open files (ulimit -n) and try again"},
    {"OVRA_KB_E015", "may or may not",
     "once the server answers, search for the record to see whether the change was stored, and make it again if not"},
};

// Advice that fits the situation better than the code's usual one: a bank on a server has no directory to
// make writable, a Python that is not the system's gets its driver from pip, a refused op type in an import comes
// from the file rather than from --op-type, and the situations of kSituationHints.
const char *SituationHintOf(const std::string &code, const std::string &message, const std::string &where)
{
    if ((code == "OVRA_KB_E003" || code == "OVRA_KB_E004") && IsServerUrl(gAdvisedBank)) {
        return "check the --bank URL: postgresql://user[:password]@host[:port]/database";
    }
    if (code == "OVRA_KB_E012" && Resolved(ChosenPython().path).rfind("/usr/bin/", 0) != 0) {
        return "install psycopg 3 into the python3 on the search path (python3 -m pip install \"psycopg[binary]\"), "
               "or put Debian's /usr/bin/python3 with python3-psycopg first on PATH";
    }
    if (code == "OVRA_KB_E005" && !where.empty()) {
        return "give that line an op_type of its own (\"*\" only lists records)";
    }
    for (const SituationHint &hint : kSituationHints) {
        if (code == hint.code && message.find(hint.words) != std::string::npos) {
            return hint.hint;
        }
    }
    return nullptr;
}

const char *CodeHintOf(const CallOutcome &outcome, const std::string &where)
{
    if (!outcome.hasReport) {
        return nullptr;
    }
    const std::string &code = outcome.report.errCode;
    if (const char *hint = SituationHintOf(code, ReportText(outcome.report), where)) {
        return hint;
    }
    for (const CodeHint &hint : kCodeHints) {
        if (code == hint.code) {
            return hint.hint;
        }
    }
    return nullptr;
}

std::string Flattened(std::string text)
{
    for (char &c : text) {
        c = c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
    }
    const std::size_t end = text.find_last_not_of(" .");
    return text.substr(0, end == std::string::npos ? 0 : end + 1);
}

std::string ReportText(const ErrorManager::Report &report)
{
    for (const char *key : {"message", "result"}) {
        const auto found = report.args.find(key);
        if (found != report.args.end() && !found->second.empty()) {
            return Flattened(found->second);
        }
    }
    return "";
}

std::string WhatWentWrong(const CallOutcome &outcome, const std::string &opType, bool adviceReplaced)
{
    if (outcome.hasReport) {
        const std::string text = ReportText(outcome.report);
        // The advice follows the last "; " of the message: a value quoted before it may hold "; " too.
        return adviceReplaced ? text.substr(0, text.rfind("; ")) : text;
    }
    if (outcome.status == OvraKb::OVRA_KB_CONFIG_KEY_MISSING && opType.empty()) {
        return "the op type is empty, so op_type was left out";
    }
    if (outcome.status == OvraKb::OVRA_KB_PYTHON_UNAVAILABLE) {
        const PythonChoice python = ChosenPython();
        return python.runs    ? FirstPythonProblem()
               : python.named ? "OVRA_KB_PYTHON names " + python.path + ", which is not an executable file"
                              : "no python3 on PATH";
    }
    return "";
}

std::string FailureLine(const CallOutcome &outcome, const std::string &opType, const std::string &where)
{
    const StatusText &text = TextOf(outcome.status);
    const std::string code = outcome.hasReport ? outcome.report.errCode : "";
    const char *codeHint = CodeHintOf(outcome, where);
    const std::string detail = WhatWentWrong(outcome, opType, codeHint != nullptr);
    std::string line = "ovra-kb: " + (where.empty() ? "" : where + ": ") + text.meaning + " (status " +
                       std::to_string(outcome.status) + ")";
    line += detail.empty() ? "" : ": " + detail;
    line += code.empty() ? "" : " [" + code + "]";
    return line + "; " + (codeHint != nullptr ? codeHint : text.hint);
}

template <typename Call>
CallOutcome Run(Call &&call)
{
    const std::size_t reportsBefore = ErrorManager::GetInstance().GetReports().size();
    CallOutcome outcome;
    outcome.status = call();
    if (!outcome.Ok()) {
        const std::vector<ErrorManager::Report> reports = ErrorManager::GetInstance().GetReports();
        outcome.hasReport = reports.size() > reportsBefore;
        outcome.report = outcome.hasReport ? reports.back() : ErrorManager::Report{};
    }
    return outcome;
}

OvraKb::StrMap OpConfig(const std::string &opType)
{
    return opType.empty() ? OvraKb::StrMap{} : OvraKb::StrMap{{"op_type", opType}};
}

}  // namespace

int ReportFailure(const CallOutcome &outcome, const std::string &opType, const std::string &where)
{
    std::fflush(stdout);  // what the command printed before comes before the failure on a shared terminal
    std::fprintf(stderr, "%s\n", FailureLine(outcome, opType, where).c_str());
    return static_cast<int>(outcome.status);
}

KbSession::~KbSession()
{
    Close();
}

CallOutcome KbSession::Open()
{
    // Without python3 the library answers the same status, but only after its shell complained on stderr.
    if (!ChosenPython().runs) {
        CallOutcome noPython;
        noPython.status = OvraKb::OVRA_KB_PYTHON_UNAVAILABLE;
        return noPython;
    }
    const PythonPathChoice pythonPath = ChoosePythonPath();
    ApplyPythonPath(pythonPath);
    RequestReleaseMode();
    if (settings_.verbose) {
        std::fprintf(stderr, "ovra-kb: PYTHONPATH=%s (%s)\n", pythonPath.value.c_str(),
                     pythonPath.usersOwn ? "as given" : "package directories put in front");
    }
    return Initialise(settings_.soc, settings_.cores);
}

CallOutcome KbSession::SwitchChip(const std::string &soc, const std::string &cores)
{
    const CallOutcome switched = Initialise(soc, cores);
    if (!switched.Ok() || initialised_ < 2) {
        return switched;
    }
    const CallOutcome previous = Run([] { return OvraKbFinalize(); });
    initialised_ -= previous.Ok() ? 1 : 0;
    return previous;
}

CallOutcome KbSession::Initialise(const std::string &soc, const std::string &cores)
{
    gAdvisedBank = settings_.bank;
    const OvraKb::StrMap sysConfig = {{"soc_version", soc}, {"core_num", cores}};
    const OvraKb::StrMap loadConfig = {{"op_bank_path", settings_.bank}};
    const CallOutcome outcome = Run([&] { return OvraKbInit(sysConfig, loadConfig); });
    initialised_ += outcome.Ok() ? 1 : 0;
    return outcome;
}

CallOutcome KbSession::Close()
{
    CallOutcome outcome;
    for (; initialised_ > 0 && outcome.Ok(); --initialised_) {
        outcome = Run([] { return OvraKbFinalize(); });
    }
    // A failed finalisation keeps the Python side up; it is not retried, the process ends anyway.
    initialised_ = 0;
    return outcome;
}

CallOutcome KbSession::Write(const std::string &keyword, const std::string &knowledge, const std::string &opType,
                             bool durable)
{
    return Run([&] { return OvraKbWrite(keyword, knowledge, OpConfig(opType), durable); });
}

CallOutcome KbSession::Delete(const std::string &keyword, const std::string &opType)
{
    const bool durable = true;
    return Run([&] { return OvraKbDelete(keyword, OpConfig(opType), durable); });
}

CallOutcome KbSession::Search(const std::string &keyword, const std::string &opType, const std::string &searchType,
                              std::vector<OvraKb::StrMap> &rows)
{
    OvraKb::StrMap config = OpConfig(opType);
    config["search_type"] = searchType;
    return Run([&] { return OvraKbSearch(keyword, config, rows); });
}

}  // namespace OvraCli
