#pragma once
// Page references held by skb fragments.
struct page;
void skb_page_get(struct page *page);
void skb_page_put(struct page *page);
void *skb_page_address(struct page *page);
