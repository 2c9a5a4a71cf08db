#include "app/rail/rail_texts.h"

#include <QString>

namespace kovra::rail {

std::string prefixChars(const std::string& text, int count)
{
    return QString::fromStdString(text).left(count).toStdString();
}

std::string trimmed(const std::string& text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

std::string joinedOrNone(const std::vector<std::string>& items)
{
    if (items.empty())
        return "none";
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

} // namespace kovra::rail
