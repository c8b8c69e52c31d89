// How a user is named to a person (host::user_label): by the label of the
// phone bound to it, as the phones dialog shows it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/phone_book.h"

using namespace tavri;

namespace {

// Checks the text that stands for a user by giving small phone lists to host::user_label. Labels
// of bound phones in use are joined in list order; without any, the last forgotten phone counts,
// and a user with no phone keeps the user name.
host::Phone phone(const std::string& label, const std::string& user, bool forgotten = false) {
  host::Phone p;
  p.label = label;
  p.user = user;
  p.forgotten = forgotten;
  return p;
}

// Labels are tied to users only through an equal user field, so in the first case "Phone 1", bound
// to amy, plays no part for anna.
TEST(UserLabel, ThePhoneBoundToTheUserNamesIt) {
  struct Case {
    const char* what;
    std::vector<host::Phone> phones;
    std::string user;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"the phone in use bound to the user",
       {phone("Phone 1", "amy"), phone("Anna's phone", "anna")},
       "anna",
       "Anna's phone"},
      {"no phone: the user signed in with the shared code", {phone("Anna's phone", "anna")}, "bob", "bob"},
      {"a phone not signed in yet names nobody", {phone("Phone 3", "")}, "", ""},
      {"several in use: all, in the order they were paired",
       {phone("Dora tablet", "dora"), phone("Other", "x"), phone("Dora phone", "dora")},
       "dora",
       "Dora tablet, Dora phone"},
      {"a phone in use is named before a forgotten one",
       {phone("Old phone", "carl", true), phone("New phone", "carl")},
       "carl",
       "New phone"},
      {"only forgotten phones: the one paired last",
       {phone("First", "carl", true), phone("Second", "carl", true)},
       "carl",
       "Second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new list for each case; its order stands for the order of pairing.
    host::PhoneList list;
    list.phones = c.phones;
    EXPECT_EQ(host::user_label(list, c.user), c.label);
  }
}

}  // namespace
