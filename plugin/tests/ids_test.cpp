/*
 * Checks that the plug-in's identifiers, Korean messages and string tables agree with one another.
 * The identifier and message tests need only the constants. The table tests run once per locale,
 * load that locale's resource file into the shared StringTables instance and clear it afterwards.
 */
#include <set>

#include <gtest/gtest.h>

#include "plugin/KelvoID.h"
#include "plugin/KelvoMessages.h"
#include "host/Strings.h"
#include "runtime/StringTables.h"
#include "testsupport/Resources.h"

namespace {

TEST(KelvoIDs, NoNumberIsUsedTwiceWithinOneSpace) {
    const std::set<ImplementationID> impls{kKelvoActionComponentImpl, kKelvoSuiteASBImpl, kKelvoSuiteLayoutCSBImpl,
                                           kKelvoSuiteTextCSBImpl, kKelvoStartupShutdownImpl,
                                           kMainPanelSelectionObserverImpl};
    const std::set<ActionID> actions{kKelvoAboutActionID, kKelvoAbout2ActionID, kKelvoRunScript1ActionID,
                                     kKelvoRunScript2ActionID};
    const std::set<WidgetID> widgets{kKelvoScript1ButtonWidgetID, kKelvoScript2ButtonWidgetID,
                                     kKelvoConvertButtonWidgetID, kKelvoScriptCheckBoxWidgetID,
                                     kKelvoScript5ButtonWidgetID};
    // A set drops duplicates, so two constants with one value make it smaller than the number
    // listed. A new identifier must be added to its set and the count raised.
    EXPECT_EQ(impls.size(), 6u);
    EXPECT_EQ(actions.size(), 4u);
    EXPECT_EQ(widgets.size(), 5u);
    // The mask clears the low byte: 0x197A07 becomes 0x197A00, the prefix.
    for (uint32_t id : impls) EXPECT_EQ(id & 0xFFFFFF00u, kKelvoPrefix);
    for (const char* key : kKelvoStringKeys) {
        std::string k(key);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(k.rfind("0x197a00k", 0), 0u) << k;
        EXPECT_EQ(k.substr(k.size() - 3), "Key") << k;
    }
}

TEST(KelvoIDs, KoreanMessagesAreCodePage949) {
    EXPECT_EQ(PMString(kKelvoSelectFrameMessage, -1).GetWString(), L"\uD504\uB808\uC784\uC744 \uC120\uD0DD\uD558\uC138\uC694!");
    PMString notText(kKelvoNotTextFrameMessage, -1);
    EXPECT_EQ(notText[notText.CharCount() - 2], L'!');
    EXPECT_EQ(notText[notText.CharCount() - 1], L')');
    // Decoding and encoding again must give back the same bytes.
    EXPECT_EQ(PMString(kKelvoScriptNotFoundMessage, -1).GetPlatformString(), kKelvoScriptNotFoundMessage);
}

class StringTablesOfThePlugIn : public ::testing::TestWithParam<const char*> {
protected:
    // Runs even when an ASSERT ends the test early, so no table leaks into the next one.
    void TearDown() override { host::StringTables::Instance().Clear(); }
};

TEST_P(StringTablesOfThePlugIn, HoldATextForEveryKey) {
    std::string locale = GetParam();
    std::string error;
    auto& tables = host::StringTables::Instance();
    tables.Clear();
    ASSERT_TRUE(tables.LoadFile(locale, PMString(testsupport::ResourcePath("strings." + locale + ".txt")),
                                &error))
        << error;
    // With the lookups below, equal counts mean that the file neither lacks a key nor holds an
    // extra one.
    EXPECT_EQ(tables.Count(locale), std::size(kKelvoStringKeys));
    for (const char* key : kKelvoStringKeys) {
        PMString text;
        ASSERT_TRUE(tables.Lookup(locale, PMString(key), text)) << key;
        EXPECT_FALSE(text.IsEmpty()) << key;
    }
    PMString about;
    tables.Lookup(locale, PMString(kKelvoAboutBoxStringKey), about);
    EXPECT_TRUE(about.Contains("Kelvo Transform 1.0.0"));
    if (locale == "ko_KR") {
        PMString done;
        tables.Lookup(locale, PMString(kCompleteConversionKey), done);
        EXPECT_EQ(done.GetWString(), L"\uBCC0\uD658\uC774 \uC644\uB8CC\uB418\uC5C8\uC2B5\uB2C8\uB2E4.");
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, StringTablesOfThePlugIn, ::testing::Values("en_US", "ko_KR"));

}  // namespace
