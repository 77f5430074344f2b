/*
 * Checks how a line such as SALE:NAME=Milk;PRICE=1.50 is split into a command name and named
 * parameters. Tables pair lines with the expected parts or with the exact error text. The
 * constructor does the parsing and throws DriverException for a bad line, so the table tests build
 * the object inside a try block and one failing row does not stop the next. Further tests cover
 * GetToken, which cuts one token off a string, and reads that remove what they return. The last
 * test parses a million parameters.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/DriverException.h"
#include "base/Globals.h"
#include "fiscal/FiscalCommand.h"

using namespace zkr;

namespace {

using Params = std::map<std::string, std::string>;

// Extracts those of the expected names that the command holds.
Params TakeAllParameters(FiscalCommand& cmd, const Params& expected) {
  Params got;
  // Asking first leaves a missing name out of the result, so the caller's map comparison reports
  // it. A parameter outside the expected set goes unseen here; the count checks around the call
  // catch that.
  for (const auto& p : expected)
    if (cmd.ParameterExists(p.first)) got[p.first] = cmd.ExtractParameter(p.first);
  return got;
}

}  // namespace

TEST(FiscalCommandTest, ParsesCommandLines) {
  struct Case {
    std::string line;
    std::string command;
    Params params;
  };
  // Command and parameter names come out in upper case, while values keep theirs. An empty quoted
  // value is stored as one blank, not as an empty string. A backslash is dropped just where it
  // escapes a quote: \"hi\" becomes "hi", but a\b stays as it is.
  const Case cases[] = {
      {"EXIT", "EXIT", {}},
      {"  \t exit \r\n", "EXIT", {}},
      {"sale: name=Milk", "SALE", {{"NAME", "Milk"}}},
      {"SALE:NAME=Milk;PRICE=1.50;", "SALE", {{"NAME", "Milk"}, {"PRICE", "1.50"}}},
      {"SALE : NAME = Milk ; PRICE = 1.50 ;",
       "SALE",
       {{"NAME", "Milk"}, {"PRICE", "1.50"}}},
      {"SALE\t:\tNAME\t=\tMilk", "SALE", {{"NAME", "Milk"}}},
      // A quoted value keeps delimiters, blanks and tabs, and its case.
      {"C:TEXT=\"a;b:c=d e\tf\"", "C", {{"TEXT", "a;b:c=d e\tf"}}},
      {"C:TEXT=\"\"", "C", {{"TEXT", " "}}},
      {"C:TEXT=\"say \\\"hi\\\"\"", "C", {{"TEXT", "say \"hi\""}}},
      {"C:TEXT=\"a\\b\"", "C", {{"TEXT", "a\\b"}}},
      // A quoted token needs no delimiter after it.
      {"C:TEXT=\"a\";B=2", "C", {{"TEXT", "a"}, {"B", "2"}}},
      {"\"exit\"", "EXIT", {}},
      {"C:A=x\"y", "C", {{"A", "x\"y"}}},
      // A delimiter where a value is expected becomes the value.
      {"SALE:NAME=;", "SALE", {{"NAME", ";"}}},
      {"SALE:NAME=:", "SALE", {{"NAME", ":"}}},
      {"SALE:NAME=A;NAME=B", "SALE", {{"NAME", "B"}}},
      {"sale:Name=x;nAmE=y", "SALE", {{"NAME", "y"}}},
      // Values and names of any length, the longest kept in three bytes.
      {"C:T=" + std::string(127, 'x') + ";U=" + std::string(128, 'y') +
           ";V=" + std::string(20000, 'z'),
       "C",
       {{"T", std::string(127, 'x')},
        {"U", std::string(128, 'y')},
        {"V", std::string(20000, 'z')}}},
      {std::string(300, 'N') + ":" + std::string(200, 'K') + "=1",
       std::string(300, 'N'),
       {{std::string(200, 'K'), "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line: " + c.line);
    try {
      FiscalCommand cmd(c.line);
      EXPECT_EQ(cmd.GetCommand(), c.command);
      // Has to be read before the parameters are taken out. It counts distinct names:
      // NAME=A;NAME=B gives 1, with B kept.
      EXPECT_EQ(cmd.GetParameterCount(), int(c.params.size()));
      EXPECT_EQ(TakeAllParameters(cmd, c.params), c.params);
      EXPECT_EQ(cmd.GetParameterCount(), 0);
    } catch (const DriverException& e) {
      ADD_FAILURE() << "unexpected error: " << e.Message;
    }
  }
}

TEST(FiscalCommandTest, RefusesBadLinesWithExactMessage) {
  struct Case {
    std::string line;
    std::string message;
  };
  // Messages quote the parsed tokens, not the raw text: "name;" is reported as NAME, and A="x y"
  // as 'A = x y' without its quotes. One ';' may end a line, but in "NAME=1;;" the second is taken
  // for a parameter name, hence the complaint about a missing '=' after it. In the row ending in
  // \" the escaped quote belongs to the value, so nothing closes it.
  const Case cases[] = {
      {"", "Command name is missing"},
      {" \t\r\n", "Command name is missing"},
      {"EXIT:", "Parameters are missing"},
      {"EXIT :  ", "Parameters are missing"},
      {"SALE NAME=1", "Missing ':' after fiscal command"},
      {"SALE;NAME=1", "Missing ':' after fiscal command"},
      {"SALE:NAME", "Missing '=' after parameter NAME"},
      {"SALE:name;", "Missing '=' after parameter NAME"},
      {"SALE:NA ME=1", "Missing '=' after parameter NA"},
      {"SALE:NAME=1;;", "Missing '=' after parameter ;"},
      {"SALE:NAME=", "Parameter value is missing"},
      {"SALE:A=1 B=2", "Missing ';' after 'A = 1'"},
      {"SALE:A=\"x y\"B=2", "Missing ';' after 'A = x y'"},
      {"SALE:NAME=\"Milk", "Terminating quote is missing"},
      {"SALE:NAME=\"Milk\\\"", "Terminating quote is missing"},
      {"\"SALE", "Terminating quote is missing"},
      {"SALE:\"NAME=1", "Terminating quote is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line: " + c.line);
    try {
      FiscalCommand cmd(c.line);
      // Reached when the constructor did not throw; printing the command shows what the line was
      // taken for.
      ADD_FAILURE() << "accepted, command " << cmd.GetCommand();
    } catch (const DriverException& e) {
      EXPECT_EQ(e.Message, c.message);
      EXPECT_EQ(e.ErrorCode, 1);
      EXPECT_TRUE(e.CommandFileAtFault);
    }
  }
}

// The argument is both input and output: the token is returned and the string keeps what follows,
// with the blanks after the token gone too. "A\tB" gives A and leaves B.
TEST(FiscalCommandTest, GetTokenTakesOneTokenOffTheFront) {
  struct Case {
    std::string line;
    std::string token;
    std::string rest;
  };
  // An empty pair of quotes yields a blank, so it can be told from the empty token that marks the
  // end of the line. Outside quotes a backslash and the quote after it both stay in the token;
  // inside quotes the backslash goes.
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n", "", ""},
      {"  SALE : X", "SALE", ": X"},
      {":NAME", ":", "NAME"},
      {";;", ";", ";"},
      {"==", "=", "="},
      {"A\tB", "A", "B"},
      {"\"q u\"rest", "q u", "rest"},
      {"\"\"  x", " ", "x"},
      {"\"a\\\"\" ;", "a\"", ";"},
      {"a\\\"b c", "a\\\"b", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line: " + c.line);
    std::string line = c.line;
    EXPECT_EQ(FiscalCommand::GetToken(line), c.token);
    EXPECT_EQ(line, c.rest);
  }
}

TEST(FiscalCommandTest, ParameterAccessAndMissingParameters) {
  FiscalCommand cmd("SALE:NAME=Milk;PRICE=1.50");
  EXPECT_FALSE(cmd.ParameterExists("name"));  // lookups compare bytes exactly
  EXPECT_EQ(cmd.GetParameter("NAME"), "Milk");
  // With false the parameter stays, so the count below is still 2.
  EXPECT_EQ(cmd.GetParameter("NAME", false), "Milk");
  EXPECT_EQ(cmd.GetParameterCount(), 2);

  FiscalCommand copy(cmd);
  EXPECT_EQ(cmd.ExtractParameter("NAME"), "Milk");
  // With true the parameter is removed just as by ExtractParameter, which brings the count from 2
  // to 0 after two reads.
  EXPECT_EQ(cmd.GetParameter("PRICE", true), "1.50");
  EXPECT_EQ(cmd.GetParameterCount(), 0);
  EXPECT_EQ(copy.GetParameterCount(), 2);  // the copy keeps its own parameters

  struct Case {
    const char* name;
    bool remove;
  };
  // NAME was present and has been taken out, QNTY was not there at all; both must give the same
  // error.
  for (const Case& c : {Case{"NAME", true}, Case{"NAME", false}, Case{"QNTY", true}}) {
    SCOPED_TRACE(std::string(c.name) + (c.remove ? " extract" : " get"));
    try {
      cmd.GetParameter(c.name, c.remove);
      ADD_FAILURE() << "no error";
    } catch (const DriverException& e) {
      EXPECT_EQ(e.Message, std::string(c.name) + " is missing");
      EXPECT_EQ(e.ErrorCode, 1);
      EXPECT_TRUE(e.CommandFileAtFault);
    }
  }
}

// A line of a million parameters (10 MB) is read in one pass: taking each
// token off a copy of the rest of the line would take hours here.
TEST(FiscalCommandTest, ReadsAVeryLongLineInOnePass) {
  std::string line = "COMMENT: ";
  const int count = 1000000;
  // The name repeats, so a single entry is left and it holds the last value, 1000000.
  for (int i = 1; i <= count; ++i) line += "A = " + std::to_string(i) + "; ";
  FiscalCommand cmd(line);
  EXPECT_EQ(cmd.GetParameterCount(), 1);
  EXPECT_EQ(cmd.ExtractParameter("A"), std::to_string(count));

  // And as many names, each of its own.
  line = "COMMENT: ";
  for (int i = 1; i <= count; ++i)
    line += "A" + std::to_string(i) + " = " + std::to_string(i) + "; ";
  FiscalCommand many(line);
  EXPECT_EQ(many.GetParameterCount(), count);
  EXPECT_EQ(many.ExtractParameter("A1"), "1");
  EXPECT_EQ(many.ExtractParameter("A" + std::to_string(count)), std::to_string(count));
  // A1 and the last name were taken out above, so 999998 of the million remain.
  EXPECT_FALSE(many.ParameterExists("A1"));
  EXPECT_EQ(many.GetParameterCount(), count - 2);
}
