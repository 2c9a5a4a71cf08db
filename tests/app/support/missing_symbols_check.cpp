// Fails the test program whose windows painted a symbol with no icon (RibbonSymbols::missed()):
// a gap where an icon belongs is a fault of the screen, whichever case drew it. Names starting
// "planted." are the ones the symbol cases paint on purpose.
#include "app/shell/ribbon_symbols.h"

#include <gtest/gtest.h>

namespace {

class MissingSymbols : public ::testing::Environment {
public:
    void TearDown() override
    {
        QStringList missing;
        for (const QString& name : kovra::ui::RibbonSymbols::missed())
            if (!name.startsWith(QLatin1String("planted.")))
                missing << name;
        EXPECT_TRUE(missing.isEmpty()) << "symbols painted with no icon: " << qPrintable(missing.join(", "));
    }
};

[[maybe_unused]] ::testing::Environment* const missingSymbolsCheck
    = ::testing::AddGlobalTestEnvironment(new MissingSymbols);

} // namespace
