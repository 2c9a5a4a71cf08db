#include "app/settings/blocks/usage_rows.h"

#include <cstdio>

namespace kovra::settings {

std::string unusedTitle(long long coverageDays)
{
    if (coverageDays >= 30)
        return "Not used in the last 30 days";
    return "Not used yet (" + std::to_string(coverageDays) + " day" + (coverageDays == 1 ? "" : "s")
        + " of history so far)";
}

std::string usageCell(long long count)
{
    return count == 0 ? std::string("\u2013") : std::to_string(count);
}

std::string sessionsText(long long week, long long month, long long year)
{
    return std::to_string(week) + " this week \u00b7 " + std::to_string(month) + " this month \u00b7 "
        + std::to_string(year) + " this year";
}

std::string firstPictureText(const std::optional<long long>& medianMs)
{
    if (!medianMs)
        return "Not measured yet";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(*medianMs) / 1000.0);
    return text;
}

std::string usageRowAccessibleName(const UsageSummary::Row& row)
{
    return row.label + ": " + std::to_string(row.week) + " in the last 7 days, " + std::to_string(row.month)
        + " in the last 30 days, " + std::to_string(row.year) + " in the last year";
}

size_t usageVisibleRows(size_t total, bool showAll)
{
    return showAll ? total : std::min<size_t>(total, usageFirstRows);
}

std::optional<std::string> usageFootTitle(size_t total, bool showAll)
{
    if (total <= static_cast<size_t>(usageFirstRows))
        return std::nullopt;
    return showAll ? std::string("Show few") : "Show all " + std::to_string(total);
}

std::string unusedText(const std::vector<std::string>& labels)
{
    std::string out;
    for (size_t i = 0; i < labels.size(); ++i)
        out += (i ? "  \u00b7  " : "") + labels[i];
    return out;
}

std::vector<BlockGroup> usageRows(const UsageSummary& usage, bool hidden)
{
    if (hidden)
        return { { "Your usage", std::nullopt,
            { row("hidden", "Your usage is hidden",
                "Kovra keeps counting on this computer. Show it again whenever you like.") } } };
    BlockGroup controls { "Controls and settings",
        "This record lives on this computer, in Kovra\u2019s own folder. It holds which controls you used and "
        "when, and "
        "how long sessions took to connect and last. It keeps the last 90 days in detail and counts for a "
        "year.",
        {} };
    controls.rows.push_back(
        row("whatYouUse", "What you use", "Counted from the controls you press and the settings you open."));
    if (!usage.recording)
        controls.rows.push_back(line("notRecording",
            "This copy of Kovra is running as a test or benchmark, so it is not recording.", false,
            "info.circle"));
    if (usage.rows.empty())
        controls.rows.push_back(line(
            "nothingYet", "Nothing recorded yet. Connect to a computer and use the ribbon, and this fills in."));
    else
        controls.rows.push_back(content("table"));
    BlockGroup sessions { "Sessions", std::nullopt,
        { row("sessionsOpened", "Sessions opened", "Reconnects inside a session count as the same session."),
            row("firstPicture", "Time to first picture", "The middle value over the last 30 days.") } };
    std::vector<BlockGroup> groups { controls, sessions };
    if (!usage.rows.empty()) {
        BlockGroup unused { unusedTitle(usage.coverageDays), std::nullopt, {} };
        if (usage.unused.empty())
            unused.rows.push_back(line("allUsed", "Every control has been used in the last 30 days."));
        else
            unused.rows.push_back(content("unused"));
        groups.push_back(unused);
    }
    return groups;
}

} // namespace kovra::settings
