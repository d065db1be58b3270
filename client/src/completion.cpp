// tarn completion bash|zsh|fish: the shell's completion script, made from
// the same list of commands and options the command line parses.
//
// The scripts find the paired devices' names in the profile folder
// ($XDG_CONFIG_HOME/tarn/NAME.toml) themselves, so a TAB starts no tarn
// process; device paths complete to "NAME:/", files as the shell does.
#include "tarn/client/app.hpp"

#include <fmt/format.h>

#include <string>

namespace tarn::client {

namespace {

struct Summary {
  std::string_view command, text;
};
constexpr Summary kSummaries[] = {
    {"pair", "pair with a device by QR code"},
    {"import", "add a device from the text the app exports"},
    {"list", "show the paired devices"},
    {"forget", "remove a paired device"},
    {"rename", "give a paired device another name"},
    {"connect", "serve a device's files as a local WebDAV folder"},
    {"service", "keep tarn connect running in the background"},
    {"status", "the devices, their services and connections"},
    {"ls", "list a folder of the device"},
    {"pull", "copy files and folders off the device"},
    {"push", "copy files and folders onto the device"},
    {"photos", "copy the camera roll's new pictures"},
    {"completion", "the completion script for bash, zsh or fish"},
};

std::string_view summary_of(std::string_view command) {
  for (const auto& s : kSummaries) {
    if (s.command == command) return s.text;
  }
  return {};
}

// The commands whose free arguments are profile names.
bool takes_names(std::string_view c) {
  return c == "connect" || c == "forget" || c == "rename" || c == "service";
}
// The commands whose arguments are device paths or local ones.
bool takes_paths(std::string_view c) {
  return c == "ls" || c == "pull" || c == "push" || c == "photos";
}

std::string words(const std::vector<std::string_view>& list) {
  std::string out;
  for (auto w : list) out += (out.empty() ? "" : " ") + std::string(w);
  return out;
}

std::string all_commands() {
  std::vector<std::string_view> list(command_names().begin(), command_names().end());
  list.push_back("help");
  return words(list);
}

constexpr std::string_view kProfileGlob = "${XDG_CONFIG_HOME:-$HOME/.config}/tarn";

std::string bash_script() {
  std::string cases;
  for (auto c : command_names())
    cases += fmt::format("    {}) opts=\"{}\" ;;\n", c, words(command_options(c)));
  return fmt::format(R"SH(# bash completion for tarn: source <(tarn completion bash)
_tarn_names() {{
  local dir="{glob}" f
  for f in "$dir"/*.toml; do [[ -e $f ]] && f=${{f##*/}} && printf '%s\n' "${{f%.toml}}"; done
}}
_tarn() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  if (( COMP_CWORD == 1 )); then
    COMPREPLY=($(compgen -W "{commands} --help --version" -- "$cur"))
    return
  fi
  local cmd="${{COMP_WORDS[1]}}" opts=""
  case "$cmd" in
{cases}  esac
  case "$prev" in
    --device|-d|--name)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$(_tarn_names)" -- "$cur"))
      return ;;
    --address|-a|--listen|-l|--timeout|--jobs|-j|--from|--usb) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  case "$cmd" in
    help) COMPREPLY=($(compgen -W "{commands}" -- "$cur")) ;;
    completion) COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur")) ;;
    service)
      if (( COMP_CWORD == 2 )); then COMPREPLY=($(compgen -W "install remove" -- "$cur"))
      else local IFS=$'\n'; COMPREPLY=($(compgen -W "$(_tarn_names)" -- "$cur")); fi ;;
    connect|forget|rename)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$(_tarn_names)" -- "$cur")) ;;
    ls|pull|push|photos)
      # A device's paths begin with NAME:/ (or /); the rest are files here.
      local IFS=$'\n' n
      COMPREPLY=($(compgen -f -- "$cur"))
      for n in $(_tarn_names); do [[ "$n:/" == "$cur"* ]] && COMPREPLY+=("$n:/"); done
      compopt -o nospace -o filenames 2>/dev/null || true ;;
  esac
}}
complete -F _tarn tarn
)SH",
                     fmt::arg("glob", kProfileGlob), fmt::arg("commands", all_commands()),
                     fmt::arg("cases", cases));
}

std::string zsh_script() {
  std::string described;
  for (auto c : command_names()) described += fmt::format("    '{}:{}'\n", c, summary_of(c));
  std::string cases;
  for (auto c : command_names()) {
    std::string what = takes_names(c)      ? "_tarn_names"
                       : takes_paths(c)    ? "_tarn_paths"
                       : c == "completion" ? "_values shell bash zsh fish"
                                           : "_files";
    if (c == "pair" || c == "list" || c == "status") what = "";
    cases += fmt::format("    {})\n      opts=({})\n      {} ;;\n", c, words(command_options(c)),
                         what.empty() ? ":" : what);
  }
  return fmt::format(R"SH(#compdef tarn
# zsh completion for tarn: source <(tarn completion zsh)
_tarn_names() {{
  local -a names
  names=({glob}/*.toml(N:t:r))
  compadd -a names
}}
_tarn_paths() {{
  local -a names
  names=({glob}/*.toml(N:t:r))
  compadd -S '' -- ${{^names}}:/
  _files
}}
_tarn() {{
  local -a commands opts
  commands=(
{described}    'help:show the help of a command'
  )
  if (( CURRENT == 2 )); then
    _describe command commands
    return
  fi
  case $words[CURRENT-1] in
    --device|-d|--name) _tarn_names; return ;;
    --address|-a|--listen|-l|--timeout|--jobs|-j|--from|--usb) return ;;
  esac
  case $words[2] in
{cases}    help) _describe command commands; return ;;
  esac
  if [[ $PREFIX == -* ]]; then compadd -a opts; fi
}}
if (( $+functions[compdef] )); then compdef _tarn tarn; fi
)SH",
                     fmt::arg("glob", kProfileGlob), fmt::arg("described", described),
                     fmt::arg("cases", cases));
}

std::string fish_script() {
  std::string out = fmt::format(
      "# fish completion for tarn: tarn completion fish | source\n"
      "function __tarn_names\n"
      "  set -l dir (set -q XDG_CONFIG_HOME; and echo $XDG_CONFIG_HOME; or echo "
      "$HOME/.config)/tarn\n"
      "  for f in $dir/*.toml\n    basename $f .toml\n  end\nend\n"
      "complete -c tarn -f\n"
      "complete -c tarn -n __fish_use_subcommand -a help -d 'show the help of a command'\n");
  for (auto c : command_names()) {
    out += fmt::format("complete -c tarn -n __fish_use_subcommand -a {} -d '{}'\n", c,
                       summary_of(c));
    for (auto o : command_options(c)) {
      bool value = o == "--device" || o == "--name" || o == "--address" || o == "--listen" ||
                   o == "--timeout" || o == "--jobs" || o == "--from";
      out += fmt::format("complete -c tarn -n '__fish_seen_subcommand_from {}' -l {}{}{}\n", c,
                         o.substr(2), value ? " -r" : "",
                         o == "--device" || o == "--name" ? " -a '(__tarn_names)'" : "");
    }
    if (takes_names(c))
      out += fmt::format(
          "complete -c tarn -n '__fish_seen_subcommand_from {}' -a '(__tarn_names)'\n", c);
    if (takes_paths(c)) {
      out += fmt::format(
          "complete -c tarn -n '__fish_seen_subcommand_from {}' -F -a '(for n in (__tarn_names); "
          "echo $n:/; end)'\n",
          c);
    }
  }
  out += "complete -c tarn -n '__fish_seen_subcommand_from service' -a 'install remove'\n";
  out += "complete -c tarn -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n";
  out += fmt::format("complete -c tarn -n '__fish_seen_subcommand_from help' -a '{}'\n",
                     all_commands());
  return out;
}

}  // namespace

int run_completion(const CompletionCommand& command, Console& console) {
  if (command.shell == "bash") console.out(bash_script());
  if (command.shell == "zsh") console.out(zsh_script());
  if (command.shell == "fish") console.out(fish_script());
  return kExitOk;
}

}  // namespace tarn::client
