#include "http/ConversionService.h"

#include <algorithm>
#include <cstring>

#include "http/VostraW3Client.h"

const char kUserAgent[] = "Mozilla/4.0 (compatible; )";

namespace {

constexpr uint32_t kAnswerChunk = 2048;
// The longest UTF-8 sequence a chunk border can leave unfinished.
constexpr size_t kMaxCarry = 3;

// Reads the answer to its end and appends it to answer. The bytes are
// decoded from UTF-8 straight into the string's Unicode: a character cut by
// a chunk border waits for the rest of it, and a zero byte is dropped alone
// wherever the network happens to cut the stream.
void ReadAnswer(VostraW3Client& client, PMString& answer) {
    char buffer[kMaxCarry + kAnswerChunk];
    size_t carry = 0;
    for (;;) {
        const uint32_t n = client.ReadResponse(buffer + carry, kAnswerChunk);
        if (n == 0) break;
        char* end = std::remove(buffer + carry, buffer + carry + n, '\0');
        const size_t length = static_cast<size_t>(end - buffer);
        const size_t used = answer.AppendUtf8(buffer, length, kFalse);
        carry = length - used;
        if (carry > kMaxCarry) {  // cannot happen with a sound decoder; never overrun the buffer
            answer.AppendUtf8(buffer + used, carry, kTrue);
            carry = 0;
        }
        std::memmove(buffer, buffer + used, carry);
    }
    if (carry != 0) answer.AppendUtf8(buffer, carry, kTrue);  // a cut character at the very end
}

bool16 Exchange(const char* serverAddress, const char* path, const char* userInfo, const char* fieldName,
                const char* fieldValue, bool isFile, PMString& answer, int32& errorCode) {
    errorCode = kFailure;
    const int32 before = answer.CharCount();
    try {
        VostraW3Client client;  // its destructor closes whatever a failure left open
        bool16 result = kFalse;
        if (client.OpenUrl(serverAddress, nullptr, nullptr, kUserAgent)) {
            client.ClearArguments();
            client.AddArgument("user_info", userInfo, false);
            client.AddArgument(fieldName, fieldValue, isFile);
            if (client.Request(path, kRequestPostMultipart, nullptr)) {
                ReadAnswer(client, answer);
                result = kTrue;
            }
        }
        client.Close();
        if (result) errorCode = kSuccess;
        return result;
    } catch (...) {
        // Out of memory: a failure like any other, and the string as it was.
        answer.Remove(before);
        errorCode = kFailure;
        return kFalse;
    }
}

}  // namespace

bool16 SendConversionRequest(const char* serverAddress, const char* userInfo, const char* hmlPath,
                             PMString& answer, int32& errorCode) {
    return Exchange(serverAddress, "/cgi-bin/hml2indesign.cgi", userInfo, "fileUpload", hmlPath, true, answer,
                    errorCode);
}

bool16 SendCompletionNotice(const char* serverAddress, const char* userInfo, const char* endMessage,
                            PMString& answer, int32& errorCode) {
    return Exchange(serverAddress, "/cgi-bin/terminate.cgi", userInfo, "end_message", endMessage, false, answer,
                    errorCode);
}
