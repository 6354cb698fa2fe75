#pragma once
// Every identifier and string key the plug-in owns. The host keeps
// implementation, interface, action and widget identifiers in separate
// spaces, so one number may name different things in different spaces
// (0x197A00 is the action component, the About action and IKelvoSuite).
#include <cstdint>

typedef uint32_t PMIID;
typedef uint32_t ImplementationID;
typedef uint32_t ActionID;
typedef uint32_t WidgetID;

constexpr uint32_t kKelvoPrefix = 0x197A00;

// Implementations.
constexpr ImplementationID kKelvoActionComponentImpl = kKelvoPrefix + 0x00;
constexpr ImplementationID kKelvoSuiteASBImpl = kKelvoPrefix + 0x01;
constexpr ImplementationID kKelvoSuiteLayoutCSBImpl = kKelvoPrefix + 0x02;
constexpr ImplementationID kKelvoSuiteTextCSBImpl = kKelvoPrefix + 0x03;
constexpr ImplementationID kKelvoStartupShutdownImpl = kKelvoPrefix + 0x06;
constexpr ImplementationID kMainPanelSelectionObserverImpl = kKelvoPrefix + 0x07;

// Interfaces.
constexpr PMIID IID_IKELVOSUITE = kKelvoPrefix + 0x00;

// Menu actions.
constexpr ActionID kKelvoAboutActionID = kKelvoPrefix + 0x00;
constexpr ActionID kKelvoAbout2ActionID = kKelvoPrefix + 0x03;
constexpr ActionID kKelvoRunScript1ActionID = kKelvoPrefix + 0x06;
constexpr ActionID kKelvoRunScript2ActionID = kKelvoPrefix + 0x07;

// Panel widgets.
constexpr WidgetID kKelvoScript1ButtonWidgetID = kKelvoPrefix + 0x02;
constexpr WidgetID kKelvoScript2ButtonWidgetID = kKelvoPrefix + 0x03;
constexpr WidgetID kKelvoConvertButtonWidgetID = kKelvoPrefix + 0x04;
constexpr WidgetID kKelvoScriptCheckBoxWidgetID = kKelvoPrefix + 0x05;
constexpr WidgetID kKelvoScript5ButtonWidgetID = kKelvoPrefix + 0x06;

// String keys: the host shows the text the plug-in's string table holds for
// each (resources/strings.<locale>.txt).
inline constexpr const char kKelvoAboutBoxStringKey[] = "0x197a00kKelvoAboutBoxStringKey";
inline constexpr const char kConnectionTitleKey[] = "0x197a00kConnectionTitleKey";
inline constexpr const char kConnectionKey[] = "0x197a00kConnectionKey";
inline constexpr const char kConnectionFailedKey[] = "0x197a00kConnectionFailedKey";
inline constexpr const char kCompleteConversionKey[] = "0x197a00kCompleteConversionKey";
inline constexpr const char kInsertBuildTitleKey[] = "0x197a00kInsertBuildTitleKey";
inline constexpr const char kInsertBuildTaskKey[] = "0x197a00kInsertBuildTaskKey";
// The conversion refuses a client identity that does not fit its 255 bytes.
inline constexpr const char kIdentityTooLongKey[] = "0x197a00kIdentityTooLongKey";
// The converted text could not be put into the frame's story.
inline constexpr const char kInsertFailedKey[] = "0x197a00kInsertFailedKey";
// Outcomes that stop a conversion before the document changes, and the
// notice that cannot be sent after it did. A "^1" in their texts is filled
// with the detail named (HTTP status, file, folder, seconds).
inline constexpr const char kServerErrorKey[] =
    "0x197a00kServerErrorKey";  // ^1 status and first line
inline constexpr const char kEmptyAnswerKey[] = "0x197a00kEmptyAnswerKey";
inline constexpr const char kBrokenAnswerKey[] = "0x197a00kBrokenAnswerKey";
inline constexpr const char kTimedOutKey[] = "0x197a00kTimedOutKey";              // ^1 seconds
inline constexpr const char kFileUnreadableKey[] = "0x197a00kFileUnreadableKey";  // ^1 file
inline constexpr const char kFileTooLargeKey[] = "0x197a00kFileTooLargeKey";      // ^1 file
inline constexpr const char kEquationFilesFailedKey[] =
    "0x197a00kEquationFilesFailedKey";                                            // ^1 folder
inline constexpr const char kNoticeTimedOutKey[] = "0x197a00kNoticeTimedOutKey";  // ^1 seconds
// An answer larger than the limit (MaxAnswerMB): ^1 its declared size; one
// without a declared length that went past it: ^1 the limit.
inline constexpr const char kAnswerTooLargeKey[] = "0x197a00kAnswerTooLargeKey";
inline constexpr const char kAnswerOverLimitKey[] = "0x197a00kAnswerOverLimitKey";
// An answer that memory could not hold while it was read or taken apart:
// ^1 its size.
inline constexpr const char kAnswerOutOfMemoryKey[] = "0x197a00kAnswerOutOfMemoryKey";
// Memory ran out in any other step of the conversion.
inline constexpr const char kOutOfMemoryKey[] = "0x197a00kOutOfMemoryKey";
// The open-file dialog's filters after the HML one.
inline constexpr const char kHwpxFilterKey[] = "0x197a00kHwpxFilterKey";
inline constexpr const char kHwpFilterKey[] = "0x197a00kHwpFilterKey";

inline constexpr const char* kKelvoStringKeys[] = {
    kKelvoAboutBoxStringKey,
    kConnectionTitleKey,
    kConnectionKey,
    kConnectionFailedKey,
    kCompleteConversionKey,
    kInsertBuildTitleKey,
    kInsertBuildTaskKey,
    kIdentityTooLongKey,
    kInsertFailedKey,
    kServerErrorKey,
    kEmptyAnswerKey,
    kBrokenAnswerKey,
    kTimedOutKey,
    kFileUnreadableKey,
    kFileTooLargeKey,
    kEquationFilesFailedKey,
    kNoticeTimedOutKey,
    kAnswerTooLargeKey,
    kAnswerOverLimitKey,
    kAnswerOutOfMemoryKey,
    kOutOfMemoryKey,
    kHwpxFilterKey,
    kHwpFilterKey,
};

// The label of every alert button.
inline constexpr const char kKelvoOKButtonText[] = "OK";
