// Cleaning up after older identities of the product: finding older copies (by identifier, by
// name through the Launch Services dump, in folders the product owns), planning the grant resets,
// unregistrations and removals, and carrying the plan out. The plan holds only the steps whose
// tools this desktop has: Linux has neither an application registry to take a copy out of nor
// per-application grants to reset, so there it cleans the owned folders and says the rest does
// not apply; the self-test's live arms read "NOT MEASURED".
#pragma once

#include "app/host/permission_model.h"

#include <QVariantMap>

#include <set>

namespace kovra {

struct VQLegacyIdentityRepair {
    struct Copy {
        std::string path;
        std::string bundleID;
        bool declared = false;
        std::string description() const;
        bool operator==(const Copy&) const = default;
    };
    struct LegacyReset {
        std::string bundleID;
        std::vector<std::string> services;
        bool viaStub = false;
        bool operator==(const LegacyReset&) const = default;
    };
    struct OwnedAction {
        std::string path;
        std::string bundleID;
        VQOwnedBundleFolder::Disposition disposition = VQOwnedBundleFolder::Disposition::remove;
        /// The owned folder it was found in (resolved): removal checks containment again.
        std::string folder;
        std::string description() const;
        std::string renamedPath() const;
        bool operator==(const OwnedAction&) const = default;
    };
    struct Plan {
        std::vector<Copy> copies;
        std::vector<LegacyReset> legacyResets;
        std::vector<OwnedAction> ownedActions;
        std::vector<std::string> ownResets;
        std::vector<std::string> notes;
        bool isEmpty() const
        {
            return copies.empty() && legacyResets.empty() && ownedActions.empty() && ownResets.empty();
        }
        std::vector<std::string> lines(const std::string& ownID) const;
    };
    struct DumpRecord {
        std::string path;
        std::string id;
        std::vector<std::string> names;
        bool operator==(const DumpRecord&) const = default;
    };
    struct RunResult {
        int status = -1;
        std::string out;
    };
    using Log = std::function<void(const std::string&)>;

    /// The repair tools a desktop has.
    struct Tools {
        bool grantResets = false; ///< per-application grants that a tool resets
        bool registry = false; ///< an application registry that copies (and stubs) are taken out of
        /// This computer's: looked for where the other system keeps them.
        static Tools thisDesktop();
    };

    // ---- discovery and plan
    static const std::optional<std::string>& lsregisterPath();
    static RunResult run(const std::string& path, const std::vector<std::string>& arguments, double timeout);
    static std::optional<std::string> dumpText();
    static std::vector<DumpRecord> parseDump(const std::string& text);
    /// Registered locations of an identifier (the desktop's entries with that id); tests replace it.
    static inline std::function<std::vector<std::string>(const std::string& bundleID)>
        applicationsWithBundleID {};
    static std::vector<Copy> discover(const std::vector<std::string>& legacyIDs,
        const std::vector<std::string>& displayNames, const std::string& ownID, const std::string& ownPath,
        const std::optional<std::string>& dumpText);
    static std::vector<OwnedAction> discoverOwned(const std::vector<VQOwnedBundleFolder>& folders,
        const std::vector<std::string>& legacyIDs, const std::vector<std::string>& displayNames,
        const std::string& ownID, const std::string& ownPath);
    static std::optional<std::string> tccService(const std::string& url);
    static std::vector<std::string> services(const std::vector<VQPermission>& permissions);
    /// The steps `tools` can carry out; what they cannot becomes a note that it does not apply.
    static Plan plan(const std::vector<std::string>& legacyIDs, const std::vector<Copy>& copies,
        const std::vector<std::string>& services, std::optional<bool> ownScreenOff,
        const std::set<std::string>& stubDone, const std::vector<OwnedAction>& ownedActions,
        const Tools& tools = Tools::thisDesktop());

    // ---- apply and the run at start
    static std::optional<std::filesystem::path> makeStub(const std::string& bundleID, const std::string& slug,
        const std::string& name, const std::optional<std::filesystem::path>& folder,
        const QVariantMap& extraInfo, const std::string& script);
    static bool registerBundle(const std::string& path);
    static void removeStub(const std::filesystem::path& url);
    static std::set<std::string> stubDone(const std::string& slug);
    static void markStubDone(const std::string& id, const std::string& slug);
    static std::set<std::string> apply(const Plan& plan, const std::string& ownID, const std::string& slug,
        const std::function<bool()>& recheckOwnScreenOff, const Log& log);
    /// Removes or renames owned copies, never following a link and never outside their folder.
    static int applyOwned(const std::vector<OwnedAction>& actions, const Log& log);
    static inline bool ranThisLaunch = false;
    static void runIfNeeded(const VQWizardProduct& product, const std::vector<VQPermission>& permissions);
    /// The services reset by a start-up run in this process.
    static inline std::set<std::string> clearedServices {};
    static bool selftest();
    static constexpr const char* cliFlag = "--permission-repair-legacy";
    /// "--permission-repair-legacy --dry-run | --apply | --selftest": prints the plan (and carries
    /// it out for --apply); `arguments` is the whole vector. 0, or 2 for not measured and usage.
    static int runCLI(const std::vector<std::string>& arguments);
    /// Owned copies over a temporary folder; failures are added to `failures`; one-line summary.
    static std::string identitySelftest(std::vector<std::string>& failures);
};

} // namespace kovra
