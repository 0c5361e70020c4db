// AddProductsDialog -- choosing the mirrored products at the console.
#include "service/add_products_dialog.h"

#include <atomic>
#include <csignal>
#include <iostream>
#include <vector>

#include "foundation/message_ids.h"
#include "foundation/msg_table.h"
#include "foundation/qem_config.h"
#include "mirror/mirror_mgr.h"
#include "platform/exception.h"
#include "service/qem_serv.h"

namespace {

// Set by the dialog's signal handler; a handler may do no more.
std::atomic<bool> g_interrupted{false};

// Only stores the flag; ThrowIfInterrupted turns it into an exception at the dialog's next check.
void AddProductsSignalHandler(int /*signal*/) { g_interrupted.store(true); }

// SIGINT and SIGTERM set the flag instead of ending the process. Without SA_RESTART a read blocked
// on the console fails, so AskAnswer sees the flag. SIGHUP and SIGPIPE are ignored, so a closed
// terminal or broken output does not kill the process.
void InstallHandlers() {
  struct sigaction action {};
  action.sa_handler = AddProductsSignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a blocked read returns and sees the flag
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

// Throws with code -1 and a table message, or the fallback text when the table has none. Nothing
// has been saved at any point where this is called.
void ThrowIfInterrupted() {
  if (g_interrupted.load()) {
    throw Exception(
        CQXMsg(g_msgTable, kMsgChoiceInterrupted).strOr("Interrupted; nothing was saved"), -1);
  }
}

}  // namespace

AddProductsDialog::AddProductsDialog(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

// Only one-character words count; longer words just repeat the prompt. The character is tested
// against the yes, no and again letters in that order, and only those whose bit is in `allowed`
// are tried. With kYes | kNo, typing an again-only letter asks again.
unsigned AddProductsDialog::AskAnswer(const std::string& prompt, unsigned allowed) {
  const std::string yes = CQXMsg(g_msgTable, kMsgAnswerYes).str();
  const std::string no = CQXMsg(g_msgTable, kMsgAnswerNo).str();
  const std::string again = CQXMsg(g_msgTable, kMsgAnswerAgain).str();
  for (;;) {
    ThrowIfInterrupted();
    out_ << prompt << std::flush;
    std::string word;
    if (!(in_ >> word)) {
      // Checked before treating the failed read as "no", so an interrupted read throws instead of
      // answering.
      ThrowIfInterrupted();
      out_ << "\n";
      return kNo;  // a closed input ends the dialog as "no"
    }
    if (word.size() != 1) continue;
    const char c = word[0];
    if ((allowed & kYes) && yes.find(c) != std::string::npos) return kYes;
    if ((allowed & kNo) && no.find(c) != std::string::npos) return kNo;
    if ((allowed & kAgain) && again.find(c) != std::string::npos) return kAgain;
  }
}

// Clears any earlier interrupt, lists the mirrored products, then asks about each selected product
// in rounds until the answer is save or no.
void AddProductsDialog::Run() {
  g_interrupted.store(false);
  InstallHandlers();
  QemServ& service = QemServ::Instance();
  MirrorMgr& mgr = service.GetMirrorMgr();
  QemConfig& config = service.GetQemConfig();
  const ProductConfig& catalogue = mgr.GetProductConfig();

  out_ << CQXMsg(g_msgTable, kMsgProductsMirroredNow) << "\n";
  for (const auto& product : mgr.GetMirrorConfig().GetProducts()) {
    if (const ProductEntry* entry = catalogue.FindProduct(product.first)) {
      out_ << config.GetLocalizedText(entry->displayname) << "\n";
    }
  }

  unsigned answer = kAgain;
  while (answer == kAgain) {
    out_ << "\n"
         << CQXMsg(g_msgTable, kMsgChooseProducts) << "\n"
         << CQXMsg(g_msgTable, kMsgAnswerPerProduct) << "\n\n";
    std::vector<ProductInfo> offered;
    catalogue.GetSelectedProducts(offered);
    // Built fresh each round, so "again" drops every earlier answer.
    MirrorConfig choice("");
    for (const ProductInfo& product : offered) {
      bool covered = false;
      // A product is skipped when DependsOn holds for it against a product chosen earlier in this
      // round. Catalogue order therefore decides what gets skipped.
      for (const auto& chosen : choice.GetProducts()) {
        const ProductEntry* entry = catalogue.FindProduct(chosen.first);
        if (entry && mgr.DependsOn(product.name, *entry)) {
          covered = true;
          break;
        }
      }
      if (covered) continue;
      const std::string prompt = CQXMsg(g_msgTable, kMsgMirrorProductQuestion,
                                        config.GetLocalizedText(product.displayname))
                                     .str();
      if (AskAnswer(prompt, kYes | kNo) == kYes) choice.AddProduct(product.name);
    }
    out_ << "\n\n" << CQXMsg(g_msgTable, kMsgProductsChosen) << "\n";
    for (const auto& chosen : choice.GetProducts()) {
      if (const ProductEntry* entry = catalogue.FindProduct(chosen.first)) {
        out_ << config.GetLocalizedText(entry->displayname) << "\n";
      }
    }
    answer = AskAnswer("\n" + CQXMsg(g_msgTable, kMsgSaveChoiceQuestion).str() + "\n",
                       kYes | kNo | kAgain);
    // The stored choice is replaced and saved before the master index is deleted.
    if (answer == kYes) {
      mgr.GetMirrorConfig().AssignProducts(choice);
      mgr.GetMirrorConfig().Save();
      MirrorMgr::DeleteMasterIdx();
    }
  }
}
