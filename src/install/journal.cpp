/*
 * Writes the plan of a job as a journal and makes sense of one that is found later. journal_text
 * yields the plan's records and their checksum, and ending_record uses that checksum for the
 * record that follows once the job is decided. parse_journal believes a plan only when its end
 * record matches, then lets the ending turn Planned into Committed or RolledBack. Torn means the
 * plan was not written out whole, Unreadable that it must not be acted on. move_of gives the move
 * a step stands for.
 */
#include "install/journal.hpp"

#include <charconv>
#include <cstdio>
#include <vector>

#include "base/crc32.hpp"
#include "platform/safe_fs.hpp"
#include "product/product.hpp"

namespace vornale {

namespace {

constexpr std::string_view CURRENT_HEADER = "VORNALE JOURNAL 2\n";
// The first format named no inodes, so what it planned cannot be told from what the user has.
constexpr std::string_view FIRST_HEADER = "VORNALE JOURNAL 1\n";
// A plan names every path of an installation once or twice.
constexpr std::size_t LARGEST_JOURNAL = std::size_t{512} * 1024 * 1024;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

// The number has to fill the whole text: "12" passes, while "12x", an empty text and a value too
// large for T fail.
template <class T>
bool read_number(std::string_view text, T& value, int base = 10) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// parse_journal casts the letter to StepKind after this test, so a new kind has to be added here
// too.
bool is_step_kind(char kind) {
    return std::string_view("TBPRD").find(kind) != std::string_view::npos;
}

// Only where an installation's own entries are: never one of the installer's.
bool is_plan_path(std::string_view path) {
    return safe_fs::is_clean_relative(path) && !is_installer_name(path.substr(0, path.find('/')));
}

JournalRead unreadable(std::string why) {
    JournalRead read;
    read.state = JournalState::Unreadable;
    read.why = std::move(why);
    return read;
}

JournalRead torn() {
    JournalRead read;
    read.state = JournalState::Torn;
    return read;
}

}  // namespace

// Gives the source first, then the destination; Restore is Backup reversed. RemoveFolder moves
// nothing and yields an empty Move, so a caller has to treat that kind apart.
Move move_of(const Step& step) {
    const auto under = [&step](std::string_view folder) { return std::string(folder) + "/" + step.path; };
    switch (step.kind) {
        case StepKind::Trash:
            return {step.path, under(TRASH_NAME)};
        case StepKind::Backup:
            return {step.path, under(BACKUP_NAME)};
        case StepKind::Place:
            return {under(STAGE_NAME), step.path};
        case StepKind::Restore:
            return {under(BACKUP_NAME), step.path};
        case StepKind::RemoveFolder:
            break;
    }
    return {};
}

// An installation with a shortcut in folder 42 and one step gives "Jis 42", "T17 assets" and "E1 "
// with eight hex digits, each closed by a NUL.
std::string journal_text(const Plan& plan, std::uint64_t folder, std::uint32_t& check) {
    std::string text(CURRENT_HEADER);
    text += 'J';
    text += plan.install ? 'i' : 'u';
    text += plan.shortcut ? 's' : '-';
    text += ' ';
    text += std::to_string(folder);
    text += '\0';
    for (const Step& step : plan.steps) {
        text += static_cast<char>(step.kind);
        text += std::to_string(step.inode);
        text += ' ';
        text += step.path;
        text += '\0';
    }
    // Taken before the end record is added, over the header and the NULs too; parse_journal sums
    // the same bytes.
    check = crc32_update(0, text.data(), text.size());
    text += 'E';
    text += std::to_string(plan.steps.size());
    text += ' ';
    text += hex(check);
    text += '\0';
    return text;
}

// Repeating the plan's checksum ties the ending to that plan: one left from a different plan does
// not match.
std::string ending_record(Ending ending, std::uint32_t check) {
    std::string record(1, static_cast<char>(ending));
    record += hex(check);
    record += '\0';
    return record;
}

JournalRead parse_journal(std::string_view text, std::uint64_t folder) {
    if (text.starts_with(FIRST_HEADER)) {
        return unreadable("an earlier version of the installer wrote it");
    }
    if (!text.starts_with(CURRENT_HEADER)) {
        // Cut short, or its bytes lost, before the header reached the disk.
        if (CURRENT_HEADER.starts_with(text.substr(0, text.find_last_not_of('\0') + 1))) {
            // Trailing NULs are ignored, so "VORNALE J" followed by zeros is torn. So is an empty
            // or all-zero text, where npos + 1 wraps to 0 and leaves an empty prefix.
            return torn();
        }
        return unreadable("it is not a journal of this installer");
    }
    // The plan's records up to the end record; until the end record proves them whole by its
    // check, nothing in them is believed, for a plan cut short may end anywhere.
    std::vector<std::string_view> records;
    std::string_view rest = text.substr(CURRENT_HEADER.size());
    std::uint32_t check = 0;
    std::size_t plan_size = 0;
    for (;;) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos || end == 0) {
            return torn();  // the plan's end never reached the disk
        }
        const std::string_view record = rest.substr(0, end);
        // Measured before `rest` moves on, since the checksum covers the text only up to the start
        // of the end record.
        const std::size_t record_start = text.size() - rest.size();
        rest.remove_prefix(end + 1);
        const std::size_t space = record.find(' ');
        std::size_t steps = 0;
        // In "E2 0123abcd" the space is at 2 and 11 - 2 - 1 leaves the eight hex digits. Job and
        // step records begin with other letters, so they cannot pass for the end.
        if (record[0] == 'E' && space != std::string_view::npos && read_number(record.substr(1, space - 1), steps) &&
            record.size() - space - 1 == 8 && read_number(record.substr(space + 1), check, 16)) {
            // `records` holds the job record besides the steps, hence the + 1.
            if (check != crc32_update(0, text.data(), record_start) || steps + 1 != records.size()) {
                return unreadable("its plan is damaged");
            }
            // Includes the end record and its NUL, so this is the offset at which an ending is
            // looked for.
            plan_size = text.size() - rest.size();
            break;
        }
        records.push_back(record);
    }

    JournalRead read;
    const std::string_view job = records.front();
    std::uint64_t named = 0;
    if (job.size() < 5 || job[0] != 'J' || (job[1] != 'i' && job[1] != 'u') || (job[2] != 's' && job[2] != '-') ||
        job[3] != ' ' || !read_number(job.substr(4), named)) {
        return unreadable("its plan is malformed");
    }
    if (named != folder) {
        return unreadable("it belongs to another folder");
    }
    read.plan.install = job[1] == 'i';
    read.plan.shortcut = job[2] == 's';
    for (std::size_t i = 1; i < records.size(); ++i) {
        Step step;
        // Only the first space separates: "T17 my file" is inode 17 and the path "my file".
        std::string_view path = records[i].substr(1);
        const std::size_t space = path.find(' ');
        if (!is_step_kind(records[i][0]) || space == std::string_view::npos ||
            !read_number(path.substr(0, space), step.inode)) {
            return unreadable("a step of its plan is malformed");
        }
        path.remove_prefix(space + 1);
        if (!is_plan_path(path)) {
            return unreadable("its plan names a path no installation has");
        }
        step.kind = static_cast<StepKind>(records[i][0]);
        step.path.assign(path);
        read.plan.steps.push_back(std::move(step));
    }
    read.state = JournalState::Planned;
    read.check = check;
    read.plan_size = plan_size;
    // Anything else after the plan is an ending torn by a power cut, which decided nothing.
    if (rest == ending_record(Ending::Commit, check)) {
        read.state = JournalState::Committed;
    } else if (rest == ending_record(Ending::RollBack, check)) {
        read.state = JournalState::RolledBack;
    }
    return read;
}

// A missing journal gives a default JournalRead, while an empty one comes back from parse_journal
// as Torn.
JournalRead read_journal(int root_fd, std::uint64_t folder) {
    auto text = safe_fs::read_regular_file(root_fd, JOURNAL_NAME, LARGEST_JOURNAL);
    if (!text) {
        if (text.error().missing()) {
            return {};
        }
        return unreadable(text.error().describe());
    }
    return parse_journal(*text, folder);
}

}  // namespace vornale
