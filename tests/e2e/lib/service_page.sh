# The real page in the shell's main window against the stand-in service, driven as a user does:
# clicks and keys at the places of the 375x740 page, and fingerprints of what a region shows.
# Source after gui_test.sh; wait_for_main_window sets MAIN_ID, which the rest use. It brings the
# stand-in service's helpers along (start_demo_service, stop_demo_service).

# shellcheck source=../../support/demo-service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/demo-service.sh"

# Places on the sign-in form.
EMAIL_Y=332
PASSWORD_Y=403

wait_for_main_window() {
  wait_for "the main window" 60 main_shown || fail "no main window"
  MAIN_ID=$(main_ids | head -n1)
}

# Clicks a point of the main window, in its own coordinates.
click_at() { xdotool mousemove --window "$MAIN_ID" "$1" "$2" click 1; }
# The same through the clipboard: one paste, so no key of it can go astray on a busy machine.
paste_into_field() {
  # xclip stays to serve the page and ends once another owner takes the clipboard.
  printf '%s' "$2" | xclip -selection clipboard -quiet -verbose >"$tmp/xclip.log" 2>&1 &
  wait_for "the clipboard set" 5 grep -q "request number 1" "$tmp/xclip.log"
  click_at 187 "$1"
  xdotool key ctrl+a BackSpace ctrl+v
  # The page fetches the text after the key press; the next paste must not replace it before.
  wait_for "the clipboard read" 10 grep -q "request number 2" "$tmp/xclip.log" || true
}
service_saw() {
  curl -sf --noproxy '*' "$QUENLARK_SERVICE_ORIGIN/__test/log" | grep -q "\"path\":\"$1\""
}
# A fingerprint of a region of the main window, to see whether what it shows changed.
region_print() {
  grab "$MAIN_ID" "$tmp/region.png" -crop "$1" +repage
  convert "$tmp/region.png" -colorspace gray -format '%[fx:mean] %[fx:standard_deviation]' info:
}
# Something is drawn: a blank window has no contrast.
page_drawn() {
  grab "$MAIN_ID" "$tmp/window.png"
  [ "$(convert "$tmp/window.png" -colorspace gray -format '%[fx:standard_deviation>0.05]' info:)" = 1 ]
}
# Two looks at a region 300 ms apart agree: what the last change drew there is complete.
region_settled() {
  local a b
  a=$(region_print "$1")
  sleep 0.3
  b=$(region_print "$1")
  [ "$a" = "$b" ]
}
window_settled() { region_settled 375x740+0+0; }

# sign_in_through_the_page EMAIL PASSWORD: pastes them into the sign-in form and waits until the
# dashboard asked for the IP list. Typed keys go astray on a busy machine (a field kept "dem").
sign_in_through_the_page() {
  wait_for "the sign-in page drawn" 60 page_drawn || { shot signin; fail "the page never drew"; }
  wait_for "the sign-in page settled" 30 window_settled || true
  # The form may still take the remembered sign-in the page asks the native host for while we
  # fill it; a sign-in that did not lead to the dashboard is filled again.
  local attempt
  for attempt in 1 2 3; do
    paste_into_field "$EMAIL_Y" "$1"
    paste_into_field "$PASSWORD_Y" "$2"
    # The password leaves the clipboard before the sign-in goes out.
    set_clipboard ""
    xdotool key Return
    if wait_for "the IP list" 20 service_saw /api/users/static/res/list; then
      return 0
    fi
  done
  shot signin
  fail "signing in through the page never reached the dashboard"
}
