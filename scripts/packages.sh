# Sourced: quarn_packages <list-file> prints the packages of a list, one a line
# (scripts/packages.txt is the set-up's list; '#' starts a comment).
quarn_packages() {
  sed 's/#.*//' "$1" | tr -s ' \t' '\n\n' | sed '/^$/d'
}
