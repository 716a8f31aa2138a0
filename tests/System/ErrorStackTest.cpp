/*
 * Checks the last-error state that Tarnwick::File keeps for each thread and the record chains of
 * Tarnwick::Debug behind it. A push through File goes to the calling thread's chain, while
 * Debug::AddErrorToStack works on a chain the test holds and must free or hand over. Either way
 * the head record keeps its address and takes the newest error, and the older ones follow it
 * through `next`. OnFreshThread gives a case a chain that starts empty, so depths can be checked
 * from 0. Expected texts are put together with Line, newest first, and compared with the text the
 * head has gathered.
 */
#include "Tarnwick/Debug.h"
#include "Tarnwick/File.h"
#include "Tarnwick/Thread.h"
#include "System/Thread/SystemThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace Debug = Tarnwick::Debug;
namespace File = Tarnwick::File;
using Debug::ErrorStackRecord;

namespace {

// Every case runs on a thread of its own, which starts with an empty error
// state and frees it when it ends.
template <class Body>
void OnFreshThread(Body body) {
  // The join at once keeps the body's checks in order with the code after the call. A failing
  // ASSERT_ returns from the body only, so whatever follows in the test still runs.
  std::thread(body).join();
}

// Walks `next` until null, so a null stack has length 0.
size_t Length(const ErrorStackRecord* stack) {
  size_t n = 0;
  for (; stack; stack = stack->next) ++n;
  return n;
}

// One line of an error stack's text.
std::string Line(int depth, int code, const std::string& text) {
  // Only the prefix is formatted here: with two int values of 11 characters it takes 35 characters
  // and the NUL. The text is appended outside the buffer and may have any length. Line(1, 7, "N")
  // gives "[1] err=7 text=N" and a newline.
  char head[64];
  std::snprintf(head, sizeof head, "[%d] err=%d text=", depth, code);
  std::string line(head);
  line += text;
  line += '\n';
  return line;
}

}  // namespace

TEST(ErrorStack, PushesKeepTheHeadAndPrependTheirLine) {
  OnFreshThread([] {
    EXPECT_EQ(File::GetLastErrorStack(), nullptr);
    File::AddToLastErrorStack(4, "M", Debug::kCategoryFileLayer);
    ErrorStackRecord* head = File::GetLastErrorStack();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 0);
    EXPECT_EQ(head->code, 4);
    EXPECT_EQ(head->category, 1);
    EXPECT_STREQ(head->text, "M");
    EXPECT_EQ(head->next, nullptr);
    EXPECT_EQ(Debug::ErrorStackAsText(head), Line(0, 4, "M"));

    File::AddToLastErrorStack(7, "N", Debug::kCategoryArchive);
    // The pointer taken before the second push stays the head. The new error is written into that
    // record and the first one is found in `next`, so a holder of the head need not fetch it
    // again.
    EXPECT_EQ(File::GetLastErrorStack(), head);
    EXPECT_EQ(head->depth, 1);
    EXPECT_EQ(head->code, 7);
    EXPECT_EQ(head->category, 4);
    // Each record carries the text as of its own push: the head lists both lines, the record
    // behind it still only its own.
    EXPECT_EQ(std::string(head->stackText), Line(1, 7, "N") + Line(0, 4, "M"));
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->depth, 0);
    EXPECT_EQ(head->next->code, 4);
    EXPECT_EQ(std::string(head->next->stackText), Line(0, 4, "M"));
    EXPECT_EQ(head->next->next, nullptr);

    // A push does not touch the last error code.
    EXPECT_EQ(File::GetLastError(), 0);
  });
}

TEST(ErrorStack, HoldsAtMostSixteenRecords) {
  OnFreshThread([] {
    // Depth and code grow together, so push i must show up as depth i with code 100 + i and any
    // mix-up between records is visible.
    for (int i = 0; i < 20; ++i) File::AddToLastErrorStack(100 + i, ("push " + std::to_string(i)).c_str(), 1);
    ErrorStackRecord* head = File::GetLastErrorStack();
    EXPECT_EQ(Length(head), 16u);
    std::string expected;
    // Depth counts pushes, not records kept: after 20 pushes the head is at 19 although the chain
    // holds 16.
    int depth = 19;
    for (ErrorStackRecord* r = head; r; r = r->next, --depth) {
      EXPECT_EQ(r->depth, depth);
      EXPECT_EQ(r->code, 100 + depth);
      expected += Line(depth, 100 + depth, "push " + std::to_string(depth));
    }
    EXPECT_EQ(depth, 3);  // depths 19 down to 4
    // The newest text lists every line pushed, the dropped ones included.
    for (int d = 3; d >= 0; --d) expected += Line(d, 100 + d, "push " + std::to_string(d));
    EXPECT_EQ(Debug::ErrorStackAsText(head), expected);
  });
}

TEST(ErrorStack, TextIsBoundedAndCutAtItsOldestEnd) {
  OnFreshThread([] {
    // Lines of about 1000 characters: from the fifth push on the text is cut.
    const std::string message(1000, 'x');
    // Each line is 15 characters of prefix, 1001 of message and a newline, 1017 in all. Four lines
    // make 4068 characters and fit; the fifth would make 5085.
    for (int i = 0; i < 6; ++i) {
      File::AddToLastErrorStack(i, (std::to_string(i) + message).c_str(), 1);
      const std::string text = Debug::ErrorStackAsText(File::GetLastErrorStack());
      EXPECT_LE(text.size(), Debug::kErrorStackTextSize - 1);
      // rfind with position 0 can match only at the start, so this is a "begins with" test: the
      // cut must leave the newest line whole.
      EXPECT_EQ(text.rfind(Line(i, i, std::to_string(i) + message), 0), 0u) << "newest line first";
    }
    EXPECT_EQ(std::string(Debug::ErrorStackAsText(File::GetLastErrorStack())).size(), 4095u);

    // A message longer than the bound is kept whole as the record's text.
    const std::string huge(10'000, 'y');
    // A null stack starts a new chain. It belongs to the test and not to the thread, hence the
    // FreeErrorStack below.
    ErrorStackRecord* alone = Debug::AddErrorToStack(nullptr, 9, huge.c_str(), 22);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(std::string(alone->text), huge);
    // The prefix takes 15 characters, so 4080 of the 10'000 y's remain and the closing newline is
    // cut off as well.
    EXPECT_EQ(std::string(alone->stackText), ("[0] err=9 text=" + huge).substr(0, 4095));
    Debug::FreeErrorStack(alone);
  });
}

TEST(ErrorStack, NullTextCountsAsEmpty) {
  OnFreshThread([] {
    File::AddToLastErrorStack(3, nullptr, 2);
    ErrorStackRecord* head = File::GetLastErrorStack();
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->text, "");
    EXPECT_EQ(Debug::ErrorStackAsText(head), Line(0, 3, ""));
    // The member form pushes onto the chain whose head it is called on, here the thread's own, so
    // `head` shows the new line.
    head->AddErrorToStack(5, nullptr, 2);
    EXPECT_EQ(Debug::ErrorStackAsText(head), Line(1, 5, "") + Line(0, 3, ""));
  });
  // No stack gives an empty string rather than null, so the result can be printed as it is.
  EXPECT_STREQ(Debug::ErrorStackAsText(nullptr), "");
}

TEST(ErrorStack, FindFamily) {
  EXPECT_FALSE(ErrorStackRecord::FindCategoryCode(nullptr, 1, 4));
  EXPECT_FALSE(ErrorStackRecord::FindCategory(nullptr, 1));
  EXPECT_FALSE(ErrorStackRecord::FindCode(nullptr, 4));

  // After the three pushes below, the chain reads, newest first, as code/category 6/1, 4/4, 4/1,
  // 2/1. The later results are dropped because the head stays the same.
  ErrorStackRecord* stack = Debug::AddErrorToStack(nullptr, 2, "not found", 1);
  EXPECT_FALSE(ErrorStackRecord::FindCategoryCode(stack, 1, 4));
  EXPECT_TRUE(ErrorStackRecord::FindCategoryCode(stack, 1, 2));
  Debug::AddErrorToStack(stack, 4, "open failed", 1);
  Debug::AddErrorToStack(stack, 4, "archive", 4);
  Debug::AddErrorToStack(stack, 6, "nothing written", 1);

  EXPECT_TRUE(ErrorStackRecord::FindCategoryCode(stack, 1, 4));
  // Category 4 and code 2 both occur, but in different records; a match needs both in one.
  EXPECT_FALSE(ErrorStackRecord::FindCategoryCode(stack, 4, 2));
  EXPECT_TRUE(ErrorStackRecord::FindCode(stack, 6));
  EXPECT_FALSE(ErrorStackRecord::FindCategory(stack, 20));

  // Vector forms: every match, newest first.
  std::vector<ErrorStackRecord*> found;
  EXPECT_TRUE(ErrorStackRecord::FindCategory(stack, 1, found));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], stack);
  EXPECT_STREQ(found[1]->text, "open failed");
  EXPECT_STREQ(found[2]->text, "not found");
  // Emptied before each search, so that the sizes checked next count the matches of that search
  // alone.
  found.clear();
  EXPECT_TRUE(ErrorStackRecord::FindCode(stack, 4, found));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_STREQ(found[0]->text, "archive");
  found.clear();
  EXPECT_TRUE(ErrorStackRecord::FindCategoryCode(stack, 1, 4, found));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0]->text, "open failed");

  // Callback forms: called for every match; its answer does not stop the walk.
  struct Count {
    int calls = 0;
  } count;
  // Answers false each time, yet the searches below still return true: their result tells whether
  // a record matched, not what the callback said.
  auto refuse = [](ErrorStackRecord*, void* context) {
    ++static_cast<Count*>(context)->calls;
    return false;
  };
  EXPECT_TRUE(ErrorStackRecord::FindCategory(stack, 1, refuse, &count));
  EXPECT_EQ(count.calls, 3);
  EXPECT_TRUE(ErrorStackRecord::FindCode(stack, 4, refuse, &count));
  // The count runs on across the searches: 3 from category 1, then 2 from code 4. The search
  // without a match adds nothing.
  EXPECT_EQ(count.calls, 5);
  EXPECT_FALSE(ErrorStackRecord::FindCategoryCode(stack, 22, 4, refuse, &count));
  EXPECT_EQ(count.calls, 5);

  // The first record of a category for which the predicate holds.
  EXPECT_EQ(ErrorStackRecord::FindFirstCategory(stack, 1, nullptr, nullptr), stack);
  auto codeIs4 = [](ErrorStackRecord* r, void*) { return r->code == 4; };
  // The head has the category but code 6, and the next record has code 4 but category 4, so the
  // third record is the first to satisfy both.
  ErrorStackRecord* first = ErrorStackRecord::FindFirstCategory(stack, 1, codeIs4, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->text, "open failed");
  EXPECT_EQ(ErrorStackRecord::FindFirstCategory(stack, 21, nullptr, nullptr), nullptr);
  EXPECT_EQ(ErrorStackRecord::FindFirstCategory(nullptr, 1, nullptr, nullptr), nullptr);
  Debug::FreeErrorStack(stack);
}

TEST(ErrorStack, DisabledStackRecordsNothing) {
  OnFreshThread([] {
    File::AddToLastErrorStack(4, "kept", 1);
    ErrorStackRecord* before = File::GetLastErrorStack();
    Debug::EnableErrorStack(false);
    File::AddToLastErrorStack(5, "dropped", 1);
    // A direct push yields null while disabled, so there is no chain to free here.
    EXPECT_EQ(Debug::AddErrorToStack(nullptr, 5, "dropped", 1), nullptr);
    Debug::EnableErrorStack(true);
    EXPECT_EQ(File::GetLastErrorStack(), before);
    EXPECT_EQ(Debug::ErrorStackAsText(before), Line(0, 4, "kept"));
  });
}

TEST(ErrorStack, SetLastErrorStackReplacesAndFrees) {
  OnFreshThread([] {
    File::AddToLastErrorStack(1, "old", 1);
    ErrorStackRecord* replacement = Debug::AddErrorToStack(nullptr, 2, "new", 1);
    // The thread's state owns the replacement from here on, which is why the test does not free
    // it.
    File::SetLastErrorStack(replacement);  // the old chain is freed (the leak check sees it)
    EXPECT_EQ(File::GetLastErrorStack(), replacement);
    // Handing in the chain already held must not free it, or the text read on the next line would
    // come from freed records.
    File::SetLastErrorStack(replacement);  // the same chain stays
    EXPECT_EQ(Debug::ErrorStackAsText(File::GetLastErrorStack()), Line(0, 2, "new"));
    File::SetLastErrorStack(nullptr);
    EXPECT_EQ(File::GetLastErrorStack(), nullptr);
    File::AddToLastErrorStack(3, "again", 1);
    EXPECT_EQ(File::GetLastErrorStack()->depth, 0);
  });
}

TEST(ErrorStack, LastErrorsArePerThreadAndFreedWithTheThread) {
  File::SetLastError(11);
  File::SetLastExternalError(28);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // A new thread starts at 0 and does not inherit the 11 and 28 set by the thread that made
      // it.
      EXPECT_EQ(File::GetLastError(), 0);
      EXPECT_EQ(File::GetLastExternalError(), 0);
      File::SetLastError(100 + t);
      File::SetLastExternalError(t);
      // A full chain each; the thread's end frees it (the leak check sees it).
      for (int i = 0; i < 20; ++i) File::AddToLastErrorStack(i, "thread error", 22);
      // Twenty pushes with codes 0 to 19 leave both last errors as they were set.
      EXPECT_EQ(File::GetLastError(), 100 + t);
      EXPECT_EQ(File::GetLastExternalError(), t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(File::GetLastError(), 11);
  EXPECT_EQ(File::GetLastExternalError(), 28);
}

TEST(ErrorStack, MainThreadStateIsFreedAtExit) {
  // What runs for the main thread at process exit frees its error state; a
  // use after it starts afresh.
  File::SetLastError(4);
  File::AddToLastErrorStack(4, "main", 1);
  // Runs the destructors by hand on the calling thread, so that their effect can be seen while the
  // process still lives. That is also why this case does not use OnFreshThread.
  System_Thread::RunExternalTLSDestructors();
  EXPECT_EQ(File::GetLastErrorStack(), nullptr);
  EXPECT_EQ(File::GetLastError(), 0);
}
