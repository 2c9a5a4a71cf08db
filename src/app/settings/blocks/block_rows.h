// What a settings block shows, as plain data: its groups, each with a title, a footnote and its
// rows in order (a row with a control, a switch row, a choice row, a line of text, or a piece of
// the block's own content). The pure rules of every pane's blocks build these from the bindings'
// values; the block widgets draw them with the settings rows and groups. Pure.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kovra::settings {

struct BlockRow {
    enum class Kind {
        row, ///< a settings row with the block's own control
        toggle, ///< a settings row with a switch
        choice, ///< a settings row with a segmented choice
        line, ///< one line of text (`label` is the text)
        content, ///< the block's own content, no label
    };
    Kind kind = Kind::row;
    /// The row's name inside its block, by which the widget finds its control.
    std::string key;
    std::string label;
    std::optional<std::string> detail;
    std::optional<std::string> tip;
    bool dimmed = false;
    /// Lines only.
    bool warn = false;
    bool mono = false;
    std::optional<std::string> symbol;
    bool operator==(const BlockRow&) const = default;
};

struct BlockGroup {
    std::optional<std::string> title;
    std::optional<std::string> footnote;
    std::vector<BlockRow> rows;
    bool operator==(const BlockGroup&) const = default;

    /// The keys of the rows, in order (what tests compare).
    std::vector<std::string> keys() const;
    /// The row named `key`; none when the group does not show it.
    const BlockRow* find(const std::string& key) const;
};

BlockRow row(std::string key, std::string label, std::optional<std::string> detail = std::nullopt,
    std::optional<std::string> tip = std::nullopt, bool dimmed = false);
BlockRow toggleRow(std::string key, std::string label, std::optional<std::string> detail = std::nullopt,
    std::optional<std::string> tip = std::nullopt, bool dimmed = false);
BlockRow choiceRow(std::string key, std::string label, std::optional<std::string> detail = std::nullopt,
    std::optional<std::string> tip = std::nullopt, bool dimmed = false);
BlockRow line(std::string key, std::string text, bool warn = false,
    std::optional<std::string> symbol = std::nullopt, bool mono = false);
BlockRow content(std::string key);

/// The detail of the first option whose tag is `tag`; with `emptyIsNone` an empty detail counts
/// as none. Works over any option type with `tag` and `detail`.
template <class Options, class Tag>
auto selectedDetail(const Options& options, const Tag& tag, bool emptyIsNone)
    -> std::optional<std::decay_t<decltype(options.begin()->detail)>>
{
    for (const auto& option : options)
        if (option.tag == tag) {
            if (emptyIsNone && option.detail.size() == 0)
                return std::nullopt;
            return option.detail;
        }
    return std::nullopt;
}

} // namespace kovra::settings
