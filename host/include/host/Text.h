#pragma once
// Stories and the commands that change them.
//
// A story's length counts its final end-of-story character: an empty story
// has length 1, and text goes in at indices 0 .. length-1.
#include <boost/shared_ptr.hpp>

#include "host/Documents.h"
#include "host/ObjectModel.h"

class WideString;

typedef int32 TextIndex;

enum : uint32_t {
  IID_ITEXTMODEL = 0x0202,
  IID_ITEXTMODELCMDS = 0x02FE,
  IID_ICOMMAND = 0x0B20,
};

// Host boss classes of commands.
enum : uint32_t { kEditTextCmdBoss = 0x0B21 };

// The story's end-of-story character (it ends the last paragraph).
constexpr UTF16TextChar kTextChar_EndOfStory = 0x000D;

// A text range, start first. Lean says which side a caret sits on.
class RangeData {
 public:
  enum Lean { kLeanForward = 0, kLeanBack = 1 };

  RangeData(TextIndex start, TextIndex end, Lean lean = kLeanForward)
      : fStart(start), fEnd(end), fLean(lean) {
    Check();
  }
  RangeData(TextIndex start, TextIndex end, int32 lean)
      : RangeData(start, end, lean == 1 ? kLeanBack : kLeanForward) {}

  TextIndex Start() const { return fStart; }
  TextIndex End() const { return fEnd; }
  int32 Length() const { return fEnd - fStart; }
  Lean GetLean() const { return fLean; }
  bool16 IsCaret() const { return fStart == fEnd; }

  // Keeps the range sound: start first, neither end negative.
  void Check() {
    if (fStart > fEnd) {
      TextIndex t = fStart;
      fStart = fEnd;
      fEnd = t;
    }
    if (fStart < 0) fStart = 0;
    if (fEnd < 0) fEnd = 0;
  }

  bool operator==(const RangeData& o) const {
    return fStart == o.fStart && fEnd == o.fEnd && fLean == o.fLean;
  }

 private:
  TextIndex fStart;
  TextIndex fEnd;
  Lean fLean;
};

// The text of a story.
class ITextModel : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ITEXTMODEL };
  virtual UIDRef GetStoryRef() const = 0;
  virtual int32 GetFrameCount() const = 0;          // text frames threaded on the story
  virtual UIDRef GetFrame(int32 index) const = 0;   // in threading order, or gNull
  virtual int32 FindFrame(TextIndex at) const = 0;  // the frame showing the index, or -1
  virtual TextIndex GetFrameStart(int32 index) const = 0;
  virtual int32 GetFrameSpan(int32 index) const = 0;
  // Copies up to bufferSize characters from start; answers how many.
  virtual int32 CopyText(TextIndex start, int32 count, UTF16TextChar* buffer,
                         int32 bufferSize) const = 0;
  virtual UTF16TextChar GetChar(TextIndex at) const = 0;  // 0 outside the story
  virtual int32 CountParagraphs() const = 0;
  virtual int32 TotalLength() const = 0;  // counts the end-of-story character
};

// A command: built by a factory, run by CmdUtils, released by its caller.
class ICommand : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ICOMMAND };
  enum State { kNotDone = 0, kDone = 1, kFailed = 2 };
  virtual const char* GetCommandName() const = 0;
  virtual UIDRef GetTarget() const = 0;
  virtual State GetCommandState() const = 0;
  virtual ErrorCode GetCommandError() const = 0;

 protected:
  friend class CmdUtils;
  // Carries the command out once; CmdUtils calls it.
  virtual ErrorCode Do() = 0;
};

struct TextAttributes;  // the text takes the attributes where it goes in

// Factories of the commands that change a story. Each answers a new command
// with a reference held, or null when the arguments do not fit the story.
class ITextModelCmds : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ITEXTMODELCMDS };
  typedef boost::shared_ptr<WideString> Text;
  virtual ICommand* InsertCmd(TextIndex at, const Text& data) = 0;
  virtual ICommand* AppendCmd(const Text& data) = 0;  // before the end-of-story character
  virtual ICommand* ClearCmd() = 0;                   // everything but the end-of-story character
  virtual ICommand* InsertParagraphBreakCmd(TextIndex at) = 0;
  virtual ICommand* ReplaceAllCmd(const Text& data) = 0;
  // Deletes length characters from start; with extendToParagraphs the range
  // grows to whole paragraphs. The end-of-story character stays.
  virtual ICommand* DeleteCmd(TextIndex start, int32 length, bool16 extendToParagraphs) = 0;
  virtual ICommand* DeleteRangeCmd(const RangeData& range) = 0;
  virtual ICommand* ReplaceTextCmd(TextIndex start, int32 length, const Text& data) = 0;
  // Puts the text in place of the range (an insertion when the range is a caret).
  virtual ICommand* ReplaceCmd(const RangeData& range, const Text& data,
                               const TextAttributes* attributes = nullptr) = 0;
};

// Runs commands. Both answer kSuccess when the command was done; the
// command's state and error tell the same afterwards.
class HOST_API CmdUtils {
 public:
  static ErrorCode ProcessCommand(ICommand* command);
  // Runs the command in a sequence of its own.
  static ErrorCode ExecuteCommand(ICommand* command);
};

// Groups the commands run while it lives into one undoable step.
class HOST_API SequenceContext {
 public:
  SequenceContext();
  ~SequenceContext();
  SequenceContext(const SequenceContext&) = delete;
  SequenceContext& operator=(const SequenceContext&) = delete;
};
