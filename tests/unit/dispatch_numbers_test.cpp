// Number fields, prefixes and id lists of the recipient queues.
#include <gtest/gtest.h>

#include "dispatch/queues.h"
#include "dispatch/recipients.h"

// An empty stretch between two commas counts as a piece, but an empty text gives no piece at all,
// not one empty piece.
TEST(DispatchNumbers, SplitAtCommas) {
    using v = std::vector<std::string_view>;
    EXPECT_EQ(split_numbers("1,2"), (v{"1", "2"}));
    EXPECT_EQ(split_numbers("1,2,"), (v{"1", "2"}));        // a trailing comma adds nothing
    EXPECT_EQ(split_numbers("1,,2"), (v{"1", "", "2"}));    // two commas: an empty piece
    EXPECT_EQ(split_numbers(" 1 ,2"), (v{" 1 ", "2"}));     // taken unchanged
    EXPECT_EQ(split_numbers(""), v{});
}

TEST(DispatchNumbers, Prefixes) {
    struct sample {
        const char *inter, *local, *piece, *number;
    };
    // "0301" begins with the local prefix "0" and "+33 1" with a plus, so both stay as they are,
    // while "301" gets "49" in front. An empty local prefix matches nothing: "0400" becomes
    // "330400".
    for (const sample& s : {sample{"49", "0", "0301", "0301"}, sample{"49", "0", "301", "49301"},
                            sample{"49", "0", "+33 1", "+33 1"}, sample{"33", "", "0400", "330400"},
                            sample{"33", "", "", "33"}, sample{"", "", "12", "12"}}) {
        prov_prefix p{true, s.inter, s.local};
        EXPECT_EQ(full_number(s.piece, p), s.number) << s.piece;
    }
}

TEST(DispatchNumbers, IdListsAreIntegers) {
    EXPECT_EQ(int_list(""), "0");
    EXPECT_EQ(int_list("3,4,"), "3,4");
    // A piece that does not begin with a number is dropped, and reading stops at the first
    // character after the digits.
    EXPECT_EQ(int_list(" 7, x,-2"), "7,-2");
    EXPECT_EQ(int_list("1) or (1=1"), "1");
    // Without one readable number the result is "0", as for the empty text.
    EXPECT_EQ(int_list("abc"), "0");
}
