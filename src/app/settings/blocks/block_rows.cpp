#include "app/settings/blocks/block_rows.h"

namespace kovra::settings {

std::vector<std::string> BlockGroup::keys() const
{
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& r : rows)
        out.push_back(r.key);
    return out;
}

const BlockRow* BlockGroup::find(const std::string& key) const
{
    for (const auto& r : rows)
        if (r.key == key)
            return &r;
    return nullptr;
}

namespace {
BlockRow made(BlockRow::Kind kind, std::string key, std::string label, std::optional<std::string> detail,
    std::optional<std::string> tip, bool dimmed)
{
    BlockRow r;
    r.kind = kind;
    r.key = std::move(key);
    r.label = std::move(label);
    r.detail = std::move(detail);
    r.tip = std::move(tip);
    r.dimmed = dimmed;
    return r;
}
} // namespace

BlockRow row(std::string key, std::string label, std::optional<std::string> detail,
    std::optional<std::string> tip, bool dimmed)
{
    return made(
        BlockRow::Kind::row, std::move(key), std::move(label), std::move(detail), std::move(tip), dimmed);
}

BlockRow toggleRow(std::string key, std::string label, std::optional<std::string> detail,
    std::optional<std::string> tip, bool dimmed)
{
    return made(
        BlockRow::Kind::toggle, std::move(key), std::move(label), std::move(detail), std::move(tip), dimmed);
}

BlockRow choiceRow(std::string key, std::string label, std::optional<std::string> detail,
    std::optional<std::string> tip, bool dimmed)
{
    return made(
        BlockRow::Kind::choice, std::move(key), std::move(label), std::move(detail), std::move(tip), dimmed);
}

BlockRow line(std::string key, std::string text, bool warn, std::optional<std::string> symbol, bool mono)
{
    BlockRow r
        = made(BlockRow::Kind::line, std::move(key), std::move(text), std::nullopt, std::nullopt, false);
    r.warn = warn;
    r.mono = mono;
    r.symbol = std::move(symbol);
    return r;
}

BlockRow content(std::string key)
{
    return made(BlockRow::Kind::content, std::move(key), {}, std::nullopt, std::nullopt, false);
}

} // namespace kovra::settings
