/*
 * Exercises the host's file layer: conversion between PMString paths and IDFile, splitting of
 * names, the application and documents folders, folder creation and the ordered file list. The
 * folder lookups follow HostSettings, a shared instance, so tests steer them by setting a folder
 * there first. Files and folders are made inside the fixture's temporary folder.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "host/Files.h"
#include "host/Streams.h"
#include "runtime/HostSettings.h"
#include "testsupport/Files.h"

namespace {

class Files : public ::testing::Test {
 protected:
  // The settings instance outlives the fixture, so a folder set by one test would otherwise carry
  // over into the next.
  void TearDown() override { host::HostSettings::Instance().Reset(); }
  testsupport::TempFolder fTemp;
};

TEST_F(Files, PathAndFileConvertBothWays) {
  PMString path(L"C:\\Docs\\\uD55C\uAE00\\eqn-2019113142519_1.eps");
  IDFile file = FileUtils::PMStringToSysFile(path);
  PMString back = FileUtils::SysFileToPMString(file);
  EXPECT_EQ(back, path);
  EXPECT_FALSE(back.IsTranslatable());
  IDFile set;
  EXPECT_TRUE(set.IsEmpty());
  set.SetFileName(path);
  EXPECT_EQ(set, file);
}

TEST_F(Files, NamesAndExtensions) {
  // Only the last dot of the last name counts: report.tar.gz splits into report.tar and gz, and
  // the dot in the folder a.b is ignored. A leading dot belongs to the name, a trailing separator
  // is dropped, and forward slashes separate as well.
  const struct {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* base;
    const wchar_t* ext;
  } cases[] = {
      {L"C:\\Before\\eqn-2019113142519_1.eps", L"eqn-2019113142519_1.eps", L"eqn-2019113142519_1",
       L"eps"},
      {L"eqn-1_10.eps", L"eqn-1_10.eps", L"eqn-1_10", L"eps"},
      {L"C:\\a.b\\report.tar.gz", L"report.tar.gz", L"report.tar", L"gz"},
      {L"C:\\a.b\\README", L"README", L"README", L""},
      {L"C:/x/doc.hml", L"doc.hml", L"doc", L"hml"},
      {L"C:\\x\\.hidden", L".hidden", L".hidden", L""},
      {L"C:\\folder\\", L"folder", L"folder", L""},
  };
  for (const auto& c : cases) {
    IDFile f(PMString(c.path));
    EXPECT_EQ(FileUtils::GetFileName(f).GetWString(), c.name) << c.path;
    EXPECT_EQ(FileUtils::GetBaseFileName(f).GetWString(), c.base) << c.path;
    EXPECT_EQ(FileUtils::GetExtension(f).GetWString(), c.ext) << c.path;
  }
  IDFile parent;
  ASSERT_TRUE(FileUtils::GetParentDirectory(IDFile(PMString(L"C:\\a\\b.txt")), parent));
  EXPECT_EQ(parent.GetWPath(), L"C:\\a");
  // A bare name has no folder part, so there is no parent to return.
  EXPECT_FALSE(FileUtils::GetParentDirectory(IDFile(PMString(L"b.txt")), parent));
}

TEST_F(Files, AppFolderIsTheRunningProgramsFolder) {
  PMString folder;
  ASSERT_TRUE(FileUtils::GetAppFolder(&folder));
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring expected(exe);
  // Cutting at the index of the last backslash removes the backslash too, which is the form
  // GetAppFolder must return.
  expected.resize(expected.find_last_of(L'\\'));
  EXPECT_EQ(folder.GetWString(), expected);
  EXPECT_NE(folder[folder.CharCount() - 1], L'\\');
  EXPECT_TRUE(FileUtils::IsDirectory(folder));

  // The folder is set with a trailing backslash and must come back without it, so that callers can
  // add their own separator.
  host::HostSettings::Instance().SetAppFolder(PMString(fTemp.Path() + L"\\"));
  FileUtils::GetAppFolder(&folder);
  EXPECT_EQ(folder.GetWString(), fTemp.Path());
}

TEST_F(Files, DocumentsFolderFromTheHostSettings) {
  auto& settings = host::HostSettings::Instance();
  // The marker text shows that a failed lookup leaves the caller's IDFile as it was.
  IDFile documents(PMString(L"untouched"));
  settings.SetDocumentsNotFound();
  EXPECT_EQ(FileUtils::GetAppDocumentFolder(&documents, PMString("")), kFalse);
  EXPECT_EQ(documents.GetWPath(), L"untouched");

  settings.SetDocumentsFolder(PMString(fTemp.Path()));
  EXPECT_EQ(FileUtils::GetAppDocumentFolder(&documents, PMString("")), 1);
  EXPECT_EQ(documents.GetWPath(), fTemp.Path());
  // This overload takes the result by reference, and the given name is joined to the documents
  // folder.
  EXPECT_EQ(FileUtils::GetAppDocumentFolder(documents, PMString("Sub")), 1);
  EXPECT_EQ(documents.GetWPath(), fTemp / L"Sub");

  settings.UseRealDocumentsFolder();
  ASSERT_EQ(FileUtils::GetAppDocumentFolder(&documents), 1);
  EXPECT_FALSE(documents.IsEmpty());
}

TEST_F(Files, CreateFolderMakesOneFolderUnlessAskedForParents) {
  PMString base(fTemp.Path() + L"\\Kelvo Transform\\");
  EXPECT_FALSE(FileUtils::IsDirectory(base));
  EXPECT_EQ(FileUtils::CreateFolderIfNeeded(base, kFalse), kSuccess);
  EXPECT_TRUE(FileUtils::IsDirectory(base));
  EXPECT_EQ(FileUtils::CreateFolderIfNeeded(base, kFalse), kSuccess);  // already there

  PMString deep(fTemp.Path() + L"\\x\\y\\z");
  // With kFalse only the last folder may be missing. Here x and y are missing too, so the call
  // fails; kTrue below makes all three.
  EXPECT_NE(FileUtils::CreateFolderIfNeeded(deep, kFalse), kSuccess);
  EXPECT_FALSE(FileUtils::IsDirectory(deep));
  EXPECT_EQ(FileUtils::CreateFolderIfNeeded(deep, kTrue), kSuccess);
  EXPECT_TRUE(FileUtils::IsDirectory(deep));

  // A file is not a folder, and no folder is made over it.
  IPMStream* s = StreamUtil::CreateFileStreamWriteLazy(IDFile(fTemp / L"plain"));
  ASSERT_NE(s, nullptr);
  s->Release();
  // Nothing was written to the stream, yet the file has to exist once the stream is released.
  EXPECT_TRUE(FileUtils::DoesFileExist(IDFile(fTemp / L"plain")));
  EXPECT_FALSE(FileUtils::IsDirectory(IDFile(fTemp / L"plain")));
  EXPECT_NE(FileUtils::CreateFolderIfNeeded(IDFile(fTemp / L"plain")), kSuccess);
  EXPECT_FALSE(FileUtils::IsDirectory(IDFile()));
}

TEST_F(Files, SysFileListKeepsOrder) {
  SysFileList list;
  // An index outside the list gives null, both on the empty list and at Length(), as with index 2
  // below.
  EXPECT_EQ(list.GetNthSysFile(0), nullptr);
  list.Append(IDFile(PMString("a.hml")));
  list.Append(IDFile(PMString("b.hml")));
  ASSERT_EQ(list.Length(), 2);
  EXPECT_EQ(list.GetNthSysFile(0)->GetWPath(), L"a.hml");
  EXPECT_EQ(list.GetNthSysFile(1)->GetWPath(), L"b.hml");
  EXPECT_EQ(list.GetNthSysFile(2), nullptr);
}

}  // namespace
