// AddProductsDialog -- the console dialog of "--add_products" that chooses
// the mirrored products.
#pragma once

#include <iostream>
#include <istream>
#include <ostream>
#include <string>

class AddProductsDialog {
 public:
  // Answers: a set of allowed answers is a bit mask of these.
  static constexpr unsigned kYes = 1;
  static constexpr unsigned kNo = 2;
  static constexpr unsigned kAgain = 4;

  // Talks on `out` and reads answers from `in`.
  AddProductsDialog(std::istream& in = std::cin, std::ostream& out = std::cout);

  // Shows the mirrored products, asks about each selectable catalogue
  // product, shows the choice and on "yes" replaces the mirror state's
  // products by it (saved; the master index is removed so that the next run
  // mirrors everything). Reaches the mirror manager through the service.
  // A closed input answers "no" to everything, so nothing is saved.
  // SIGINT and SIGTERM end the dialog with Exception (nothing saved).
  void Run();

  // Writes `prompt` and reads one word until it is a one-character answer
  // listed for an allowed answer (messages 3130, 3131, 3132). A closed or
  // failed input gives kNo. An interrupt throws Exception.
  unsigned AskAnswer(const std::string& prompt, unsigned allowed);

 private:
  std::istream& in_;
  std::ostream& out_;
};
