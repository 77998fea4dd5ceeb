kyaccount --config "$PWD/config" login demo logout
case $? in
  0) echo "logged in and out" ;;
  3) echo "refused: nothing to act on" ;;
  4) echo "the service said no (see errorCode and errorDesc above)" ;;
  5) echo "no connection (the message above names the server and the reason)" ;;
  6) echo "no answer in time" ;;
  *) echo "see kyaccount --help" ;;
esac
