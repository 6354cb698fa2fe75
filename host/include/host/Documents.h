#pragma once
// Documents: a database of objects named by UID, references to them, and the
// page items (text and picture frames) a document holds.
#include <vector>

#include "host/ObjectModel.h"

enum : uint32_t { kInvalidUID = 0 };

// Interface IDs of documents and page items.
enum : uint32_t {
  IID_IFRAMEDATA = 0x16CD,   // what a frame holds
  IID_IHIERARCHY = 0x2C04,   // parent and children of a page item
  IID_ITEXTCOLUMN = 0xCA12,  // the text part of a text frame: which story it shows
};

// Host boss classes of document objects.
enum : uint32_t {
  kDocBoss = 0x0B10,
  kFrameItemBoss = 0x0B11,   // a text or picture frame
  kTextColumnBoss = 0x0B12,  // the child of a text frame that shows its story
  kStoryBoss = 0x0B13,
};

// A document's objects. Answers interfaces with a reference held.
class IDataBase {
 public:
  virtual IPMUnknown* Instantiate(UID uid, PMIID interfaceID) const = 0;
  virtual bool16 IsValidUID(UID uid) const = 0;
  virtual ClassID GetClass(UID uid) const = 0;
  virtual UID GetRootUID() const = 0;  // the document object itself

 protected:
  ~IDataBase() {}
};

// An object in a document: database and UID. gNull names nothing.
class UIDRef {
 public:
  constexpr UIDRef() : fDataBase(nullptr), fUID(kInvalidUID) {}
  constexpr UIDRef(IDataBase* db, UID uid) : fDataBase(db), fUID(uid) {}

  IDataBase* GetDataBase() const { return fDataBase; }
  UID GetUID() const { return fUID; }
  bool16 ExistsInDB() const {
    return fDataBase && fUID != kInvalidUID && fDataBase->IsValidUID(fUID);
  }

  bool operator==(const UIDRef& o) const { return fDataBase == o.fDataBase && fUID == o.fUID; }
  bool operator!=(const UIDRef& o) const { return !(*this == o); }

  static const UIDRef gNull;

 private:
  IDataBase* fDataBase;
  UID fUID;
};
inline const UIDRef UIDRef::gNull{};

// A list of objects of one database.
class UIDList {
 public:
  UIDList() : fDataBase(nullptr) {}
  explicit UIDList(IDataBase* db) : fDataBase(db) {}
  explicit UIDList(const UIDRef& first) : fDataBase(first.GetDataBase()) {
    if (first.GetUID() != kInvalidUID) fUIDs.push_back(first.GetUID());
  }

  IDataBase* GetDataBase() const { return fDataBase; }
  int32 Length() const { return static_cast<int32>(fUIDs.size()); }
  bool16 IsEmpty() const { return fUIDs.empty(); }
  UID operator[](int32 i) const { return At(i); }
  UID At(int32 i) const { return i >= 0 && i < Length() ? fUIDs[i] : UID(kInvalidUID); }
  UIDRef GetRef(int32 i) const {
    return i >= 0 && i < Length() ? UIDRef(fDataBase, fUIDs[i]) : UIDRef::gNull;
  }
  int32 Location(UID uid) const {
    for (int32 i = 0; i < Length(); ++i)
      if (fUIDs[i] == uid) return i;
    return -1;
  }
  bool16 Contains(UID uid) const { return Location(uid) >= 0; }

  void Append(UID uid) { fUIDs.push_back(uid); }
  void Insert(UID uid, int32 at) {
    fUIDs.insert(fUIDs.begin() + (at < 0 ? 0 : at > Length() ? Length() : at), uid);
  }
  void Remove(int32 i) {
    if (i >= 0 && i < Length()) fUIDs.erase(fUIDs.begin() + i);
  }
  void Clear() { fUIDs.clear(); }

 private:
  IDataBase* fDataBase;
  std::vector<UID> fUIDs;
};

// What a frame holds. Text frames answer the UID of their text content (the
// child that shows the story); picture frames have no text content.
class IFrameData : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IFRAMEDATA };
  virtual bool16 IsTextFrame() const = 0;
  virtual bool16 IsGraphicFrame() const = 0;
  virtual bool16 HasContent() const = 0;
  virtual UID GetContentUID() const = 0;      // the text content, or kInvalidUID
  virtual UID GetTextContentUID() const = 0;  // kInvalidUID: the frame holds no text
};

// A page item's place: its parent and its children. A text frame has one
// child, its text content.
class IHierarchy : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_IHIERARCHY };
  virtual IHierarchy* QueryChild(int32 index) const = 0;  // with a reference held, or null
  virtual IHierarchy* QueryParent() const = 0;            // with a reference held, or null
  virtual UID GetParentUID() const = 0;
  virtual int32 GetChildCount() const = 0;
  virtual UID GetChildUID(int32 index) const = 0;
  virtual UID GetUID() const = 0;
};

// The text content of a frame: which story it shows and which part of it.
// Threaded frames show consecutive parts of one story.
class ITextColumn : public IPMUnknown {
 public:
  enum { kDefaultIID = IID_ITEXTCOLUMN };
  virtual int32 TextStart() const = 0;      // story index of the first character shown
  virtual int32 TextSpan() const = 0;       // number of characters shown
  virtual int32 GetCapacity() const = 0;    // characters the frame holds; -1: the rest of the story
  virtual UID GetFrameUID() const = 0;      // the frame this belongs to
  virtual UID GetTextModelUID() const = 0;  // the story
};
