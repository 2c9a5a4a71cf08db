// A settings widget that shows a binding's value: sync() reads it again. A block's render calls
// sync() on every such widget it holds, so a change made elsewhere shows at once.
#pragma once

class QWidget;

namespace kovra::settings {

class SettingsSyncable {
public:
    virtual ~SettingsSyncable() = default;
    /// Reads the bound values again and redraws.
    virtual void sync() = 0;
};

/// Calls sync() on every descendant of `root` (and `root` itself) that is a SettingsSyncable.
void syncAll(QWidget* root);

} // namespace kovra::settings
