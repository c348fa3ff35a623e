#include "platform/common/messages.h"

#include <csignal>
#include <deque>
#include <string>
#include <strings.h>
#include <vector>

namespace {

std::deque<MSG> queue;

struct RegisteredClass {
  std::string name;
  WNDCLASSA window_class;
};
std::vector<RegisteredClass> classes;

volatile std::sig_atomic_t signal_seen = 0;
volatile std::sig_atomic_t last_signal = 0;  // kept after the request is taken
bool signals_caught = false;

void on_signal(int number) {
  signal_seen = 1;
  last_signal = number;
}

// The character a key gives, as far as TranslateMessage reports one; 0 for none.
// There is no shift state here, so letters come out in lower case.
char key_character(WPARAM key) {
  if (key == static_cast<WPARAM>(VK_ESCAPE)) return 0x1B;
  if (key == static_cast<WPARAM>(kVkReturn)) return '\r';
  if (key == static_cast<WPARAM>(kVkSpace)) return ' ';
  if (key >= '0' && key <= '9') return static_cast<char>(key);
  if (key >= 'A' && key <= 'Z') return static_cast<char>(key - 'A' + 'a');
  return 0;
}

}  // namespace

void messages_post(const MSG& msg) { queue.push_back(msg); }

bool messages_peek(MSG* msg, bool remove, UINT first, UINT last) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (!messages_in_filter(it->message, first, last)) continue;
    *msg = *it;
    if (remove) queue.erase(it);
    return true;
  }
  return false;
}

void messages_clear() { queue.clear(); }

void messages_post_quit(int exit_code, DWORD time) {
  MSG msg{};
  msg.message = WM_QUIT;
  msg.wParam = static_cast<WPARAM>(static_cast<unsigned>(exit_code));
  msg.time = time;
  messages_post(msg);
}

ATOM messages_register_class(const WNDCLASSA* window_class) {
  if (!window_class || !window_class->lpszClassName || !*window_class->lpszClassName) return 0;
  if (messages_find_class(window_class->lpszClassName)) return 0;
  if (classes.size() >= 0xBFFF) return 0;
  classes.push_back({window_class->lpszClassName, *window_class});
  RegisteredClass& added = classes.back();
  added.window_class.lpszClassName = added.name.c_str();
  // Atoms of registered classes start at 0xC000.
  return static_cast<ATOM>(0xC000 + classes.size() - 1);
}

const WNDCLASSA* messages_find_class(const char* name) {
  if (!name) return nullptr;
  for (const RegisteredClass& c : classes) {
    if (strcasecmp(c.name.c_str(), name) == 0) return &c.window_class;
  }
  return nullptr;
}

void messages_clear_classes() {
  classes.clear();
}

void messages_catch_signals() {
  if (signals_caught) return;
  signals_caught = true;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // SIGHUP (the terminal closed, a session ending) asks the same as SIGTERM.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

bool messages_signal_quit(MSG* msg, bool take, DWORD time) {
  if (!signal_seen) return false;
  if (take) signal_seen = 0;
  *msg = MSG{};
  msg->message = WM_QUIT;
  msg->time = time;
  return true;
}

void messages_forget_signals() {
  signal_seen = 0;
  last_signal = 0;
}

int messages_last_signal() { return last_signal; }

// Key-down messages with a character get a WM_CHAR right behind them, ahead of
// everything else in the queue.
BOOL WINAPI TranslateMessage(const MSG* msg) {
  if (!msg || msg->message != WM_KEYDOWN) return FALSE;
  char c = key_character(msg->wParam);
  if (!c) return FALSE;
  MSG character = *msg;
  character.message = WM_CHAR;
  character.wParam = static_cast<WPARAM>(static_cast<unsigned char>(c));
  queue.push_front(character);
  return TRUE;
}

// The window's only procedure. Nothing needs handling: in particular WM_CLOSE is
// ignored, so closing the window does not end the program.
LRESULT WINAPI DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }
